// A client of the local security daemon's service for the two-process tests; it sends one
// operation over the real socket. Arguments:
//   version
//   inventory <policy id>
//   provision-security <policy id> [user <contract> | group <contract>]...
//   randomize-password <policy id> [<key>=<value>...]
//   service-account <credential id>
//   provision-user <policy id> <contract>
//   provision-group <policy id> <contract>
// A contract written "@<file>" is read from that file.
// Prints the reply: the version, "true" or "false", "no error" or "error <domain> <code>:
// <description>"; for the inventory, which has no reply, "sent" once the daemon has taken it.
// A call that fails prints "failed: <description>" and exits 1; bad arguments exit 2.
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/LocalSecurityXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"

namespace {

using zv::LocalSecurityXPCProtocol;
using Service = zv::RemoteXPCService<LocalSecurityXPCProtocol>;
using ErrorAnswer = std::optional<platform::XpcError>;

template <typename T, typename Text>
int print(const zv::XPCResult<T>& result, Text text) {
  if (!result) {
    std::cout << "failed: " << result.error().description << std::endl;
    return 1;
  }
  std::cout << text(*result) << std::endl;
  return 0;
}

std::string errorText(const ErrorAnswer& error) {
  if (!error) return "no error";
  return "error " + error->domain + " " + std::to_string(error->code) + ": " + error->description;
}

zv::XPCResult<std::string> version(const Service& service) {
  return service
      .withValueCompletion<std::string>([](auto& proxy, auto completion) {
        proxy.call(&LocalSecurityXPCProtocol::reportVersion, completion);
      })
      .get();
}

// A contract as given, or the text of the file "@<file>" names.
std::string contractText(const std::string& argument) {
  if (!argument.starts_with('@')) return argument;
  std::ifstream in(argument.substr(1));
  if (!in) throw std::runtime_error("unreadable contract file");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename Call>
int askForError(const Service& service, Call call) {
  return print(service.withValueCompletion<ErrorAnswer>(call).get(), errorText);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return 2;
  const auto& operation = arguments[0];
  const auto id = [&](std::size_t at) { return zv::Uuid::parse(arguments.at(at)).value(); };
  const auto service = Service::connect(zv::MachServiceName::localSecurity());
  try {
    if (operation == "version" && arguments.size() == 1)
      return print(version(service), [](const std::string& text) { return text; });
    if (operation == "inventory" && arguments.size() == 2) {
      auto sent = service
                      .withService([&](auto& proxy) -> zv::XPCResult<void> {
                        proxy.call(&LocalSecurityXPCProtocol::localUserGroupInventory, id(1));
                        return {};
                      })
                      .get();
      // Calls on one connection are taken in order: once the version comes, so did the request.
      if (sent) {
        auto answered = version(service);
        if (!answered) sent = std::unexpected(answered.error());
      }
      if (!sent) {
        std::cout << "failed: " << sent.error().description << std::endl;
        return 1;
      }
      std::cout << "sent" << std::endl;
      return 0;
    }
    if (operation == "provision-security" && arguments.size() % 2 == 0) {
      std::vector<std::string> users;
      std::vector<std::string> groups;
      for (std::size_t at = 2; at < arguments.size(); at += 2) {
        if (arguments[at] != "user" && arguments[at] != "group") return 2;
        (arguments[at] == "user" ? users : groups).push_back(contractText(arguments[at + 1]));
      }
      return askForError(service, [&](auto& proxy, auto completion) {
        proxy.call(&LocalSecurityXPCProtocol::provisionSecurity, id(1), users, groups, completion);
      });
    }
    if (operation == "randomize-password" && arguments.size() >= 2) {
      std::map<std::string, std::string> parameters;
      for (std::size_t at = 2; at < arguments.size(); ++at) {
        const auto equals = arguments[at].find('=');
        parameters[arguments[at].substr(0, equals)] =
            equals == std::string::npos ? "" : arguments[at].substr(equals + 1);
      }
      return askForError(service, [&](auto& proxy, auto completion) {
        proxy.call(&LocalSecurityXPCProtocol::randomizePassword, id(1), parameters, completion);
      });
    }
    if (operation == "service-account" && arguments.size() == 2)
      return print(service
                       .withValueCompletion<bool>([&](auto& proxy, auto completion) {
                         proxy.call(&LocalSecurityXPCProtocol::provisionServiceAccount, id(1),
                                    completion);
                       })
                       .get(),
                   [](bool answer) { return answer ? "true" : "false"; });
    if (operation == "provision-user" && arguments.size() == 3)
      return askForError(service, [&](auto& proxy, auto completion) {
        proxy.call(&LocalSecurityXPCProtocol::provisionLocalUser, id(1), contractText(arguments[2]),
                   completion);
      });
    if (operation == "provision-group" && arguments.size() == 3)
      return askForError(service, [&](auto& proxy, auto completion) {
        proxy.call(&LocalSecurityXPCProtocol::provisionLocalGroup, id(1),
                   contractText(arguments[2]), completion);
      });
  } catch (const std::exception&) {
    // An argument that is no UUID, or a contract file that cannot be read.
  }
  return 2;
}
