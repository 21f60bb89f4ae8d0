#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/DependencyContainer.h"
#include "base/config/xpc/LocalSecurityXPCProtocol.h"
#include "base/security/Certificate.h"
#include "localsecurity/xpc/AsyncTaskQueue.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// The object the daemon exports to every caller of "com.velmora.zvlocalsecurity". Every work
// request is added to one queue shared by all connections and runs there, one at a time in
// arrival order, its reply held until then and called exactly once; the call itself returns at
// once. The version alone is answered on the caller's thread, even while work runs.
//
// Every operation builds its work from the daemon's shared services.
class LocalSecurityXPCInterface final : public LocalSecurityXPCProtocol {
 public:
  explicit LocalSecurityXPCInterface(
      DependencyContainer& services,
      std::shared_ptr<AsyncTaskQueue> queue = std::make_shared<AsyncTaskQueue>());
  // Waits for the work already queued.
  ~LocalSecurityXPCInterface() override;

  void reportVersion(platform::XpcReply<std::string> reply) override;
  void localUserGroupInventory(Uuid policyId) override;
  void provisionSecurity(Uuid policyId, std::vector<std::string> userContracts,
                         std::vector<std::string> groupContracts, ErrorReply reply) override;
  void randomizePassword(Uuid policyId, std::map<std::string, std::string> parameters,
                         ErrorReply reply) override;
  void provisionServiceAccount(Uuid credentialId, platform::XpcReply<bool> reply) override;
  void provisionLocalUser(Uuid policyId, std::string contract, ErrorReply reply) override;
  void provisionLocalGroup(Uuid policyId, std::string contract, ErrorReply reply) override;

  // Queues the settling of the account changes an earlier run left unreported
  // (recoverUnreportedChanges), ahead of whatever comes after it.
  void recoverUnreportedChanges();

  // The management server's certificate in the keychain, by the thumbprint the configuration
  // holds; looked up anew each time. Nothing (logged) without a thumbprint, in which case the
  // keychain is not searched, or without such a certificate.
  std::optional<Certificate> retrieveServerCertificate();

 private:
  // Operations 2, 5 and 6: one provisioning command over both lists; the reply carries only
  // the errors of finding the server certificate and of making the command.
  std::optional<platform::XpcError> provision(const Uuid& policyId,
                                              const std::vector<std::string>& users,
                                              const std::vector<std::string>& groups);

  DependencyContainer& services_;
  std::shared_ptr<AsyncTaskQueue> queue_;
  platform::Logger logger_;
};

}  // namespace zv::localsecurity
