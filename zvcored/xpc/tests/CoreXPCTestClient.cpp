// A client of the core daemon's two services for the two-process tests. Arguments:
//   agentId | bearerToken | offlineAuthCode
// Prints the reply ("absent" for none), or "error: <description>" and exits 1 when the call
// fails. Tests run it as another user through a set-group-id copy, as the agent's user programs
// are installed.
#include <iostream>
#include <optional>
#include <string>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"

namespace {

template <typename T>
int print(const zv::XPCResult<T>& result, auto text) {
  if (!result) {
    std::cout << "error: " << result.error().description << std::endl;
    return 1;
  }
  std::cout << text(*result) << std::endl;
  return 0;
}

int agentId() {
  const auto core = zv::RemoteXPCService<zv::CoreXPCProtocol>::connect(zv::MachServiceName::core());
  return print(core.withValueCompletion<zv::Uuid>([](auto& proxy, auto completion) {
                     proxy.call(&zv::CoreXPCProtocol::agentId, completion);
                   })
                   .get(),
               [](const zv::Uuid& id) { return id.uuidString(); });
}

// One of the client service's secrets.
template <typename Member>
int secret(Member member) {
  const auto client =
      zv::RemoteXPCService<zv::ClientXPCProtocol>::connect(zv::MachServiceName::coreClient());
  return print(client
                   .withValueCompletion<std::optional<std::string>>(
                       [member](auto& proxy, auto completion) { proxy.call(member, completion); })
                   .get(),
               [](const std::optional<std::string>& value) { return value.value_or("absent"); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string operation = argv[1];
  if (operation == "agentId") return agentId();
  if (operation == "bearerToken") return secret(&zv::ClientXPCProtocol::retrieveBearerToken);
  if (operation == "offlineAuthCode")
    return secret(&zv::ClientXPCProtocol::retrieveOfflineAuthCode);
  return 2;
}
