/*
 * Gets the core daemon's approval for one operation by sending it a name and password typed on the
 * controlling terminal. The terminal is opened before the daemon is connected, so a process
 * without one fails with no request sent. Each attempt asks for both answers again, and the
 * connection that won the grant is moved out to the caller, because the approval holds on that
 * connection.
 */
#include "agentctl/frame/PrivilegeCheck.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include "agentctl/frame/TerminalPrompt.h"
#include "agentctl/frame/ToolErrors.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/AuthorizationRefusal.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/SecurityError.h"
#include "platform/process/UserCredentials.h"

namespace zv::agentctl {
namespace {

constexpr int kTries = 3;

[[noreturn]] void fail(int status) {
  throw CommandError(SecurityError::authorizationFailed(status).description());
}

}  // namespace

std::optional<Authorization> authorize(std::string_view operation) {
  if (geteuid() == 0) return std::nullopt;
  const auto prompt = TerminalPrompt::open();
  if (!prompt) fail(kAuthorizationInteractionNotAllowed);
  prompt->say(
      "zvagentctl wants to make changes. Enter an administrator's name and password to allow "
      "this.");
  const auto caller = platform::accountNameOrId(::getuid());
  auto core = RemoteXPCService<CoreXPCProtocol>::connect(MachServiceName::core());
  for (int attempt = 0; attempt < kTries; ++attempt) {
    auto name = prompt->ask("User name [" + caller + "]: ", true);
    if (!name) fail(kAuthorizationCanceled);
    // Return alone accepts the name shown in brackets, the account of the real uid.
    if (name->empty()) *name = caller;
    auto password = prompt->ask("Password: ", false);
    if (!password) fail(kAuthorizationCanceled);
    auto granted = core.withValueCompletion<bool>([&](auto& proxy, auto reply) {
                         proxy.call(&CoreXPCProtocol::authorizeOperation, std::string(kAgentRight),
                                    std::string(operation), *name, *password, reply);
                       })
                       .get();
    // Comes before the outcome is looked at, so the typed buffer is wiped whether the reply
    // grants, refuses or fails.
    OPENSSL_cleanse(password->data(), password->size());
    if (granted && *granted) return Authorization{std::move(core)};
    // A refusal goes on to the next try; any other error ends the command at once with its own
    // description.
    if (!granted && !isAuthorizationDenial(granted.error()))
      throw CommandError(granted.error().description);
  }
  fail(kAuthorizationDenied);
}

}  // namespace zv::agentctl
