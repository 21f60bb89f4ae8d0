#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/DependencyContainer.h"
#include "base/contracts/resources/ProvisionedUserGroupResourceContract.h"
#include "base/contracts/resources/ProvisionedUserResourceContract.h"
#include "base/security/Certificate.h"
#include "base/security/PrivateKey.h"
#include "localsecurity/command/LocalSecurityCommand.h"
#include "localsecurity/manager/LocalAccountManager.h"
#include "localsecurity/manager/ServiceAccount.h"
#include "localsecurity/passwords/ClientPasswordStore.h"
#include "localsecurity/passwords/WebEncryptor.h"
#include "localsecurity/provision/ProvisionSecurityError.h"
#include "localsecurity/randomize/RandomizePasswordCommand.h"
#include "localsecurity/recovery/UnreportedChanges.h"

namespace zv::localsecurity {

// Makes local users and groups match the management server's provisioned-user and
// provisioned-group items, users first. A user is found by relative identifier (never created
// then) or by name (created when missing, locked until it gets its first password); its full
// name and enabled state follow the item, and every change is addressed to the account's own
// name. A new account's first password comes from the item's randomization options, else the
// client password store when its hash is the item's, else the server (cached in the store),
// else a random one; an account that gets none stays locked. Each changed user or group is
// recorded in the one event, a new account's password encrypted for the server. Names that
// could reach a tool as an option or a field separator are refused before any tool runs. One
// failing user or group is logged and the next follows.
//
// Every account is noted in the journal (UnreportedChanges) before it changes, and a user the
// command creates is recorded as unfinished until the event that carries its first password is
// in the spool: a request that finds such a user finishes it (its first password, its event),
// whatever left it so (a kill, a tool that wrote the account and then failed). settle() keeps
// the changes when the event reached the spool; otherwise it puts back the random passwords
// nobody else holds and leaves the other accounts for the next start to report.
class ProvisionSecurityCommand final : public LocalSecurityCommand {
 public:
  using Error = ProvisionSecurityError;

  struct Dependencies {
    AgentConfiguration& agentConfiguration;
    std::shared_ptr<const EventTransporter> eventTransport;
    std::shared_ptr<ClientPasswordStore> clientPasswordStore;
    std::shared_ptr<LocalAccountManager> localAccountManager;
    std::shared_ptr<ServiceAccount> serviceAccount;
    std::shared_ptr<AccountChangeJournal> accountChangeJournal;
  };

  // From the daemon's shared services; missingAgentCertificate without the agent's certificate
  // or key.
  static std::expected<std::unique_ptr<ProvisionSecurityCommand>, Error> make(
      DependencyContainer& services, const Uuid& policyId,
      std::shared_ptr<const WebEncryptor> webEncryptor, std::filesystem::path jitDatabaseLocation);
  static std::expected<std::unique_ptr<ProvisionSecurityCommand>, Error> make(
      Dependencies dependencies, const Uuid& policyId,
      std::shared_ptr<const WebEncryptor> webEncryptor, std::filesystem::path jitDatabaseLocation);

  // True when at least one user or group changed. Contract texts that are no contract, or of
  // the other kind, are logged and skipped.
  bool provision(const std::vector<std::string>& users, const std::vector<std::string>& groups);
  // After the frame: the changes stand when the event reached the spool (and the users it gave
  // a first password are finished); otherwise the random passwords are put back.
  void settle(Sent sent);
  bool provisionUsers(const std::vector<std::shared_ptr<const ProvisionedUserResourceContract>>&);
  std::expected<bool, Error> provisionUser(const ProvisionedUserResourceContract& contract);
  bool provisionGroups(
      const std::vector<std::shared_ptr<const ProvisionedUserGroupResourceContract>>&);
  std::expected<bool, Error> provisionGroup(const ProvisionedUserGroupResourceContract& contract);

  // A full name the account files can hold and give back unchanged: no ",", ":" or control
  // character.
  static bool isStorableFullName(std::string_view fullName);

 private:
  ProvisionSecurityCommand(Dependencies dependencies, const Uuid& policyId,
                           std::shared_ptr<const WebEncryptor> webEncryptor,
                           std::filesystem::path jitDatabaseLocation,
                           std::shared_ptr<const Certificate> agentCertificate,
                           std::shared_ptr<const PrivateKey> agentPrivateKey,
                           std::shared_ptr<UnreportedChanges> changes);

  struct Created {
    LocalAccountManager::User account;
    std::optional<std::string> initialPassword;
  };
  std::expected<LocalAccountManager::User, Error> findLocalAccount(
      const ProvisionedUserResourceContract& contract);
  std::expected<Created, Error> createLocalAccount(const ProvisionedUserResourceContract& contract);
  // A user this daemon created and did not finish: its first password now.
  std::expected<std::optional<std::string>, Error> finishLocalAccount(
      const ProvisionedUserResourceContract& contract, const LocalUserAccount& account);
  // The account noted in the journal before it changes; an error (logged by the caller) means
  // the change must not be made.
  std::expected<void, Error> noteChange(PendingReport::AccountKind kind, const std::string& name);
  std::expected<std::optional<std::string>, Error> accountPassword(
      const ProvisionedUserResourceContract& contract);
  // The password a source provided, set on the account; nothing when setting it failed.
  std::optional<std::string> applyProvidedPassword(const ProvisionedUserResourceContract& contract,
                                                   std::string password);
  std::optional<std::string> decrypted(const std::string& encrypted) const;
  std::optional<std::string> randomizeInitialPassword(
      const std::optional<RandomizePasswordParameters>& parameters,
      const ProvisionedUserResourceContract& contract);
  void updateFullName(const ProvisionedUserResourceContract& contract,
                      const LocalUserAccount& account, bool& changed);
  void updateEnabledState(const ProvisionedUserResourceContract& contract,
                          const LocalUserAccount& account, bool& changed);

  std::shared_ptr<ClientPasswordStore> clientPasswordStore_;
  std::shared_ptr<LocalAccountManager> localAccountManager_;
  std::shared_ptr<const WebEncryptor> webEncryptor_;
  std::shared_ptr<ServiceAccount> serviceAccount_;
  std::filesystem::path jitDatabaseLocation_;
  std::shared_ptr<const Certificate> agentCertificate_;
  std::shared_ptr<const PrivateKey> agentPrivateKey_;
  std::shared_ptr<UnreportedChanges> changes_;
  std::unique_ptr<RandomizePasswordCommand> randomizePasswordCommand_;
  // Users created (or finished) by this command whose first password the event carries.
  std::vector<std::string> usersGivenAFirstPassword_;
  platform::Logger logger_;
};

}  // namespace zv::localsecurity
