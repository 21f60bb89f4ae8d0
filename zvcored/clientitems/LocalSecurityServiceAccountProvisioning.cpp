/*
 * Sends one provisioning request over XPC and blocks the calling thread until the completion
 * delivers an answer or the time limit passes. Both true and false answers are returned as values;
 * only a failed or unanswered request becomes an Error.
 */
#include "zvcored/clientitems/LocalSecurityServiceAccountProvisioning.h"

#include <fmt/format.h>

#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/xpc/LocalSecurityXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"

namespace zv {

std::expected<bool, ServiceAccountProvisioning::Error>
LocalSecurityServiceAccountProvisioning::provisionServiceAccount(const Uuid& credentialId) {
  logger_.info("Requested provisioning of service account");
  const auto service =
      RemoteXPCService<LocalSecurityXPCProtocol>::connect(MachServiceName::localSecurity());
  auto answer = service.withValueCompletion<bool>([credentialId](auto& proxy, auto completion) {
    proxy.call(&LocalSecurityXPCProtocol::provisionServiceAccount, credentialId, completion);
  });
  const auto timeout = TimingSettings::seconds(kTimeoutSetting, kDefaultTimeout);
  if (answer.wait_for(timeout) != std::future_status::ready) {
    // Gives up the connection along with the request. The error carries timedOut = true, so a
    // caller can tell silence from an error the call itself reported, which leaves the flag false.
    service.invalidate();
    return std::unexpected(Error{
        fmt::format("The local security daemon did not answer within {} seconds.", timeout.count()),
        true});
  }
  const auto provisioned = answer.get();
  if (!provisioned) return std::unexpected(Error{provisioned.error().description});
  logger_.info("Service account is {} with Secure Token support.",
               *provisioned ? "provisioned" : "not provisioned");
  return *provisioned;
}

}  // namespace zv
