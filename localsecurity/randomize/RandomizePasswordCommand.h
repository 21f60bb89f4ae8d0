#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/config/util/DependencyContainer.h"
#include "base/contracts/resources/RandomizePasswordParameters.h"
#include "localsecurity/command/LocalSecurityCommand.h"
#include "localsecurity/manager/LocalAccountManager.h"
#include "localsecurity/manager/ServiceAccount.h"
#include "localsecurity/passwords/PasswordGenerator.h"
#include "localsecurity/passwords/WebEncryptor.h"

namespace zv::localsecurity {

// Gives one local user a new random password on the management server's behalf: finds the
// account (by relative identifier, else by name), generates the password, encrypts it for the
// server, asks the server's authority when the parameters require it, sets it, and records
// the account with its encrypted password and the change id in the event. The service account
// is refused, by name in any case and by the account found. The clear password is the result
// and is never logged; nothing on any failure (logged).
class RandomizePasswordCommand final : public LocalSecurityCommand {
 public:
  struct Error {
    enum class Code { invalidLocalUserAccount, unspecifiedLocalUserAccount };
    Code code;
    std::string name;
    std::int64_t relativeId = 0;
    std::string description() const;
  };

  static std::unique_ptr<RandomizePasswordCommand> make(
      DependencyContainer& services, const Uuid& policyId,
      std::shared_ptr<const WebEncryptor> webEncryptor);

  RandomizePasswordCommand(
      AgentConfiguration& agentConfiguration,
      std::shared_ptr<const EventTransporter> eventTransport,
      std::shared_ptr<LocalAccountManager> localAccountManager,
      std::shared_ptr<ServiceAccount> serviceAccount,
      std::shared_ptr<const WebEncryptor> webEncryptor, const Uuid& policyId,
      PasswordGenerator::RandomSource random = &PasswordGenerator::systemRandom);

  std::optional<std::string> randomizePassword(const RandomizePasswordParameters& parameters);

 private:
  std::expected<LocalAccountManager::User, Error> requestedLocalUserAccount(
      const RandomizePasswordParameters& parameters) const;
  void inventoryUpdatedUser(const LocalUserAccount& account, const std::string& encryptedPassword,
                            int errorCode, const std::optional<Uuid>& passwordChangeId);
  // Secure Token for an account without one, where the system has them.
  void addSecureToken(const LocalUserAccount& account, const std::string& password);

  std::shared_ptr<LocalAccountManager> localAccountManager_;
  std::shared_ptr<ServiceAccount> serviceAccount_;
  std::shared_ptr<const WebEncryptor> webEncryptor_;
  PasswordGenerator::RandomSource random_;
  AgentIdentifier agentId_;
  platform::Logger logger_;
};

}  // namespace zv::localsecurity
