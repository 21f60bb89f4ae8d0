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
#include "localsecurity/recovery/UnreportedChanges.h"

namespace zv::localsecurity {

// Gives one local user a new random password on the management server's behalf: finds the
// account (by relative identifier, else by name), generates the password, encrypts it for the
// server, asks the server's authority when the parameters require it, sets it, and records
// the account with its encrypted password and the change id in the event. The service account
// is refused, by name in any case and by the account found, and so is a length the machine
// cannot store, before the server is asked. The clear password is the result and is never
// logged; nothing on any failure (logged).
//
// A change is recoverable: before the account changes, the old stored password and what the
// server is to be told go into the journal (UnreportedChanges), under the id of the event that
// reports it; settle() then keeps the change when that event reached the spool and puts the old
// password back when it did not, and the daemon's next start does the one or the other for a
// change a kill left recorded.
class RandomizePasswordCommand final : public LocalSecurityCommand {
 public:
  struct Error {
    enum class Code { invalidLocalUserAccount, unspecifiedLocalUserAccount };
    Code code;
    std::string name;
    std::int64_t relativeId = 0;
    std::string description() const;
  };

  // With a change record of its own event.
  static std::unique_ptr<RandomizePasswordCommand> make(
      DependencyContainer& services, const Uuid& policyId,
      std::shared_ptr<const WebEncryptor> webEncryptor);

  // Its changes are recorded in `changes`, with the event that is to report them.
  RandomizePasswordCommand(
      AgentConfiguration& agentConfiguration,
      std::shared_ptr<const EventTransporter> eventTransport,
      std::shared_ptr<LocalAccountManager> localAccountManager,
      std::shared_ptr<ServiceAccount> serviceAccount,
      std::shared_ptr<const WebEncryptor> webEncryptor, const Uuid& policyId,
      std::shared_ptr<UnreportedChanges> changes,
      PasswordGenerator::RandomSource random = &PasswordGenerator::systemRandom);

  std::optional<std::string> randomizePassword(const RandomizePasswordParameters& parameters);
  // After the frame: true when the change stands, its event in the spool; otherwise the old
  // password is back (one line) or, where it cannot be put back, left for the next start.
  bool settle(Sent sent);

 private:
  std::expected<LocalAccountManager::User, Error> requestedLocalUserAccount(
      const RandomizePasswordParameters& parameters) const;
  // Records the change, sets the password, notes its outcome; false (logged) when the password
  // stays the old one.
  bool changePassword(const std::string& accountName, const std::string& password,
                      const std::string& encrypted, const std::optional<Uuid>& passwordChangeId);
  // Secure Token for an account without one, where the system has them.
  void addSecureToken(const LocalUserAccount& account, const std::string& password);

  std::shared_ptr<LocalAccountManager> localAccountManager_;
  std::shared_ptr<ServiceAccount> serviceAccount_;
  std::shared_ptr<const WebEncryptor> webEncryptor_;
  std::shared_ptr<UnreportedChanges> changes_;
  PasswordGenerator::RandomSource random_;
  AgentIdentifier agentId_;
  platform::Logger logger_;
};

}  // namespace zv::localsecurity
