// A client of the core daemon's two services for the two-process tests. Arguments:
//   [--as-nobody] agentId | bearerToken
// With --as-nobody it first drops to uid and gid 65534. Prints the reply ("absent" for none),
// or "error: <description>" and exits 1 when the call fails.
#include <grp.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"

namespace {

constexpr uid_t kNobody = 65534;

bool dropToNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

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

int bearerToken() {
  const auto client =
      zv::RemoteXPCService<zv::ClientXPCProtocol>::connect(zv::MachServiceName::coreClient());
  return print(
      client
          .withValueCompletion<std::optional<std::string>>([](auto& proxy, auto completion) {
            proxy.call(&zv::ClientXPCProtocol::retrieveBearerToken, completion);
          })
          .get(),
      [](const std::optional<std::string>& token) { return token.value_or("absent"); });
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  if (next < argc && std::string(argv[next]) == "--as-nobody") {
    if (!dropToNobody()) {
      std::cout << "error: cannot become uid " << kNobody << std::endl;
      return 2;
    }
    ++next;
  }
  if (next >= argc) return 2;
  const std::string operation = argv[next];
  if (operation == "agentId") return agentId();
  if (operation == "bearerToken") return bearerToken();
  return 2;
}
