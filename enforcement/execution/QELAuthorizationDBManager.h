#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "enforcement/policy/config/PolicySnapshot.h"
#include "platform/authorization/AuthorizationDatabase.h"
#include "platform/log/Logger.h"

namespace qel {

class ContractTypeDescriptor;
class QELCurrentConfig;

// The only writer of the rights database. It defines the agent's own right at construction,
// turns management of a right on (its definition rewritten so that requests for it pass through
// the authorization plug-in's mechanisms, or the Finder's copy right through the plug-in's copy
// rule) and off again, and keeps the right's prior definition twice meanwhile: as a property
// list in the agent directory (root-owned, 0600, written atomically) and as an original copy in
// the database, which the managed definition names as a rule of its own so that whatever the
// right granted before is still granted. A right's first backup is kept however often it is
// enabled, and goes once the right's restore has succeeded; a failed restore keeps both for a
// later try. A right whose definition cannot be backed up is not managed, so that its prior
// definition is never lost.
//
// Right names come from policies and name backup files that root writes, reads and deletes: a
// name holding "/" or NUL, "." or "..", or too long for a file name is refused with an error
// line and nothing is touched. While the rights database cannot be read, each start, policy
// change, enabling and disabling says so in one error line naming it and its fault and changes
// nothing, so that the damaged file stays as it is for an administrator (a missing database is
// an empty one, and is written). Enabling, disabling and processPolicies run under one lock, so
// the steps over one right's backup file and original copy never interleave.
class QELAuthorizationDBManager {
 public:
  using Definition = platform::AuthorizationDatabase::Definition;

  static constexpr std::string_view kAgentRight = "com.velmora.preferences.qelagent";
  static constexpr std::string_view kFinderCopyRight = "com.apple.desktopservices";
  static constexpr std::string_view kLegacyInstallRight = "system.install.software";
  static constexpr std::string_view kAppCopyRule = "com.quarvent.QELAppCopy";
  static constexpr std::string_view kAdHocRule = "com.quarvent.QELAdHoc";

  struct Options {
    // The logical agent directory, where backup files live.
    std::filesystem::path agentDirectory;
    // The configuration processPolicies reads; the service's shared one when null.
    QELCurrentConfig* config = nullptr;
  };

  // Writes the agent right's definition.
  QELAuthorizationDBManager(std::shared_ptr<platform::AuthorizationDatabase> database,
                            Options options);
  explicit QELAuthorizationDBManager(std::shared_ptr<platform::AuthorizationDatabase> database);
  QELAuthorizationDBManager(const QELAuthorizationDBManager&) = delete;
  QELAuthorizationDBManager& operator=(const QELAuthorizationDBManager&) = delete;

  // The Finder's copy right is managed exactly while an applicable policy holds a copy-install
  // filter; both ways are applied on every call. A legacy install-right file is retired.
  void processPolicies();
  void processPolicies(const PolicyList& sortedApplicablePolicies);

  void processRight(const std::string& right, bool enable);
  void enableRight(const std::string& right);
  void disableRight(const std::string& right);

  // Whether the policy holds an action (for the copy and rights action types) or a filter (for
  // the copy-install filter) of the type.
  bool policyContractHasFilterForClass(const ApplicationControlPolicyContract& policy,
                                       const ContractTypeDescriptor& type) const;
  // Whether the right's current definition lets root through, directly or through "root-or-"
  // rules; a rule that leads back to one already followed counts as no.
  bool rightHasAllowsRoot(const std::string& right) const;
  // Gives a right without definition that of its nearest wildcard parent ("a.b." then "a." for
  // "a.b.c") or the default; true when it wrote one.
  bool createDefaultRightDefinitionIfNeededForRight(const std::string& right);
  bool enableAuthorizationDBRight(const std::string& right, const Definition& definition);

  bool backupAuthorizationDBRight(const std::string& right, const std::filesystem::path& file);
  bool restoreAuthorizationDBRight(const std::string& right, const std::filesystem::path& file);

  std::optional<Definition> readAuthorizationDBRight(const std::string& right) const;
  bool writeAuthorizationDBRight(const std::string& right, const Definition& definition);
  bool writeAuthorizationDBRightFromFile(const std::string& right,
                                         const std::filesystem::path& file);
  // Yes when the right is gone afterwards, also when it was never there.
  bool removeAuthorizationDBRight(const std::string& right);

  // The logical path of the backup file of that name in the agent directory, or nothing (with
  // an error line) for a name that is no safe file name.
  std::optional<std::filesystem::path> rightBackupPath(const std::string& name) const;
  static std::string rightBackupAuthDBName(const std::string& right);

  static Definition agentRightDefinition();
  static Definition defaultRightDefinition();
  static Definition appCopyRuleDefinition();
  static Definition adHocRuleDefinition();
  static Definition managedFinderCopyRightDefinition();
  // The managed definition of any other right, "is-root" first when it is to be kept.
  static Definition managedRightDefinition(const std::string& right, bool keepRoot);

 private:
  // The backup file name of a right: the right itself for the Finder's copy right, else the
  // right followed by ".backup".
  std::optional<std::filesystem::path> backupFileOf(const std::string& right) const;
  bool hasAllowsRoot(const std::string& right, std::set<std::string>& followed) const;
  // Whether the database can be read; the error line that names its fault when not.
  bool databaseReadable() const;
  // Backs the right up; false (logged) when that failed while the right has a definition,
  // which managing it now would lose for good.
  bool backupOrNothingToLose(const std::string& right, const std::filesystem::path& file);

  std::shared_ptr<platform::AuthorizationDatabase> database_;
  Options options_;
  platform::Logger log_;
  std::recursive_mutex rightsMutex_;
};

}  // namespace qel
