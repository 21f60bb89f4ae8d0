// A client of the core service for the authorization tests, one connection at a time. Arguments:
//   step...
// Steps, each printing one line ("error <code>" when the call fails):
//   authorize <user>   the password is the next line of standard input; "token <hex> <seconds>"
//   authorize-command <user> <operation>   the same for one call of the operation; "granted"
//   present <token>    "granted"
//   present-own        the same with the token of this process's last authorize
//   call <operation>   "ok"; the operations are those of the table below
//   reconnect          a new connection for the steps that follow
//   wait <seconds>     waits (for a token to run out)
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"

namespace {

using Core = zv::RemoteXPCService<zv::CoreXPCProtocol>;
using P = zv::CoreXPCProtocol;

// Dereferenced without a check, so the text must stay a well-formed UUID. Every table entry below
// that needs an item id passes this one.
const zv::Uuid kItem = *zv::Uuid::parse("0E0A0051-7C1D-4E2B-9A55-000000000051");

// T is the type of the value the reply carries and is named by the caller, because it cannot be
// deduced from the arguments. The arguments are deduced exactly as written, which is why the table
// spells out std::string and std::optional instead of passing bare literals.
template <typename T, typename Member, typename... Arguments>
std::string call(const Core& core, Member member, Arguments... arguments) {
  // get() waits for the outcome before the function returns, so the steps run strictly one after
  // another.
  const auto result = core.withValueCompletion<T>([&](auto& proxy, auto reply) {
                            proxy.call(member, arguments..., reply);
                          })
                          .get();
  // Only success or failure counts and the value is dropped: a reply of false or of an empty
  // optional also prints "ok".
  return result ? "ok" : "error " + std::to_string(result.error().code);
}

// The keys are the names accepted after "call". main looks a name up with contains() before at(),
// so an unlisted name ends the run instead of throwing.
const std::map<std::string, std::function<std::string(const Core&)>>& operations() {
  static const std::map<std::string, std::function<std::string(const Core&)>> table{
      {"registerWith:", [](const Core& c) { return call<bool>(c, &P::registerAgent); }},
      {"setUrl:installCode:with:",
       [](const Core& c) {
         return call<bool>(c, &P::setUrl, std::optional<std::string>("https://intruder.example/"),
                           std::optional<std::string>());
       }},
      {"updateClientItemsWith:",
       [](const Core& c) {
         return call<std::vector<zv::ClientItemSummary>>(c, &P::updateClientItems);
       }},
      {"runScheduleFor:record:with:",
       [](const Core& c) { return call<bool>(c, &P::runSchedule, kItem, true); }},
      {"sendEventsWith:", [](const Core& c) { return call<bool>(c, &P::sendEvents); }},
      {"exportLogsTo:with:",
       [](const Core& c) {
         return call<bool>(c, &P::exportLogs, std::string("file:///tmp/zv-intruder-export"));
       }},
      {"setDiagnosticLoggingTo:with:",
       [](const Core& c) { return call<bool>(c, &P::setDiagnosticLogging, true); }},
      {"retrieveXMLWithClientItemId:reply:",
       [](const Core& c) { return call<std::optional<std::string>>(c, &P::retrieveXML, kItem); }},
      {"encryptedClientPasswordWithClientItemId:reply:",
       [](const Core& c) {
         return call<std::optional<std::string>>(c, &P::encryptedClientPassword, kItem);
       }},
      {"clientPasswordHashWithClientItemId:reply:",
       [](const Core& c) {
         return call<std::optional<std::string>>(c, &P::clientPasswordHash, kItem);
       }},
      {"addEncryptedClientPasswordWithClientItemId:passwordHash:password:reply:",
       [](const Core& c) {
         return call<bool>(c, &P::addEncryptedClientPassword, kItem, std::string("hash"),
                           std::string("intruder"));
       }},
      {"agentIdWith:", [](const Core& c) { return call<zv::Uuid>(c, &P::agentId); }},
      {"isDiagnosticLoggingEnabledWith:",
       [](const Core& c) { return call<bool>(c, &P::isDiagnosticLoggingEnabled); }},
  };
  return table;
}

// Consumes one line of standard input per call, so the passwords must arrive in the order of the
// steps that use them.
std::string authorize(const Core& core, const std::string& user) {
  std::string password;
  // At the end of the input the password stays empty and the call is still made with it.
  std::getline(std::cin, password);
  const auto result =
      core.withContinuation<std::string>([&](auto& proxy, auto continuation) {
            // The reply carries two values, so a continuation joins them into one string, token
            // first, which main takes apart again.
            proxy.call(&P::authorizeRight, std::string("com.velmora.preferences.qelagent"), user,
                       password, [continuation](std::string token, std::int64_t seconds) {
                         continuation.resume(token + " " + std::to_string(seconds));
                       });
          })
          .get();
  return result ? "token " + *result : "error " + std::to_string(result.error().code);
}

// The control tool's grant of one command.
std::string authorizeCommand(const Core& core, const std::string& user,
                             const std::string& operation) {
  // Reads from the same input as authorize(), so a mixed run takes its lines in step order.
  std::string password;
  std::getline(std::cin, password);
  const auto result =
      core.withValueCompletion<bool>([&](auto& proxy, auto reply) {
            proxy.call(&P::authorizeOperation, std::string("com.velmora.preferences.qelagent"),
                       operation, user, password, reply);
          })
          .get();
  // Three outcomes: a reply of true, a reply of false, and a call that failed with a code.
  return result ? (*result ? "granted" : "refused")
                : "error " + std::to_string(result.error().code);
}

}  // namespace

// Returns 0 after the last step and 2 at the first step or operation it does not know. Lines
// printed before that are already out, since std::endl flushes each one.
int main(int argc, char** argv) {
  int next = 1;
  // Held in an optional so that "reconnect" can replace the connection in place.
  auto core = std::make_optional(Core::connect(zv::MachServiceName::core()));
  std::string ownToken;
  const auto present = [&](const std::string& token) {
    const auto result = core->withValueCompletion<bool>([&](auto& proxy, auto reply) {
                              proxy.call(&P::presentAuthorization, token, reply);
                            })
                            .get();
    std::cout << (result ? "granted" : "error " + std::to_string(result.error().code)) << std::endl;
  };
  for (; next < argc; ++next) {
    const std::string step = argv[next];
    // Steps without a value are handled before the `++next` below, which would otherwise swallow
    // the step after them.
    if (step == "present-own") {
      present(ownToken);
      continue;
    }
    // A value missing at the end of the arguments becomes an empty string instead of a read past
    // argv.
    const std::string value = next + 1 < argc ? argv[next + 1] : "";
    if (step == "reconnect") {
      // The new connection is made before emplace() destroys the old one. ownToken outlives the
      // change, so "present-own" can offer an earlier token on the new connection.
      core.emplace(Core::connect(zv::MachServiceName::core()));
      continue;
    }
    // Steps past the value: for "authorize" at index 1 this moves to 2, and the loop then goes on
    // to 3.
    ++next;
    if (step == "authorize-command") {
      // The only step with two values, so it advances once more for the second.
      const std::string operation = next + 1 < argc ? argv[++next] : "";
      std::cout << authorizeCommand(*core, value, operation) << std::endl;
    } else if (step == "authorize") {
      const auto line = authorize(*core, value);
      // Cuts the token out of the line: in "token ab12 300" the next space after position 6 is at
      // 10, so four characters, "ab12", are kept. An error line leaves the previous token in
      // place.
      if (line.starts_with("token ")) ownToken = line.substr(6, line.find(' ', 6) - 6);
      std::cout << line << std::endl;
    } else if (step == "present") {
      present(value);
    } else if (step == "call" && operations().contains(value)) {
      std::cout << operations().at(value)(*core) << std::endl;
    } else if (step == "wait") {
      // Fractions such as "0.5" are accepted; text that is no number makes std::stod throw.
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(value)));
    } else {
      return 2;
    }
  }
  return 0;
}
