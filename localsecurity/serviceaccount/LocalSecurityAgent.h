#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/DependencyContainer.h"
#include "base/contracts/resources/CredentialContract.h"
#include "base/security/TextEncoding.h"
#include "base/server/transport/ServerCallError.h"
#include "localsecurity/manager/LocalAccountManager.h"
#include "localsecurity/manager/ServiceAccount.h"
#include "localsecurity/recovery/AccountChangeJournal.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// Provisions the service account from the server's agent credential: an administrator of this
// machine whose password the server holds encrypted for the agent. The credential is fetched,
// checked against the local accounts, and used to create or repair the service account, which
// then gets a fresh 14-character password stored with the core daemon. That change goes through
// the account change journal (ServiceAccountPasswordChange), so that no kill leaves the account
// a password the core daemon does not hold. Whether the service account may be used afterwards
// is its `isValid`; nothing here throws.
class LocalSecurityAgent {
 public:
  struct Error {
    enum class Code { couldNotDecryptPassword, missingAgentCertificate, missingAgentPrivateKey };
    Code code;
    std::string underlying;
    std::string description() const;
  };

  explicit LocalSecurityAgent(DependencyContainer& services);

  void process(const Uuid& credentialId);

  struct ValidatedCredential {
    CredentialContract credential;
    bool valid = false;
  };
  std::expected<ValidatedCredential, std::variant<Error, ServerCallError>>
  validateCredentialAccount(const Uuid& id);
  LocalAccountManager::User provisionServiceAccount(const CredentialContract& credential);

 private:
  std::expected<std::string, Error> decryptedCredentialAccountPassword(const std::string& encrypted,
                                                                       TextEncoding encoding) const;

  platform::Logger logger_;
  std::shared_ptr<AgentConfiguration> agentConfiguration_;
  std::shared_ptr<ServiceAccount> serviceAccount_;
  std::shared_ptr<LocalAccountManager> localAccountManager_;
  std::shared_ptr<AccountChangeJournal> journal_;
};

}  // namespace zv::localsecurity
