#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/config/util/Uuid.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// A password change whose event has not reached the spool yet: what the server is to be told
// (the new password encrypted for it, and the change id it granted, if any) and the stored
// password that puts the old one back.
struct PendingPasswordChange {
  std::string accountName;
  std::string encryptedPassword;
  std::optional<Uuid> passwordChangeId;
  std::string previousHash;
  // The stored password once the change was made; none before.
  std::optional<std::string> newHash;
};

// The service account's password change, recorded apart from the reports since no event tells
// the server of it: the new password as the core daemon is to keep it (its hash, and its text
// encrypted for the agent certificate) and the stored password that puts the old one back. An
// account the change makes has the lock "!" to go back to: the password it is made with is
// kept by nobody.
struct PendingServiceAccountPassword {
  std::string accountName;
  std::string previousHash;
  bool accountMade = false;
  std::string passwordHash;
  std::string encryptedPassword;
};

// Where a recorded password change stands, from the account's stored password now and whether
// the recorded old one is a stored password the account files take.
enum class PasswordChangeState {
  notMade,       // the old password is there
  made,          // the new one is there (or, not yet noted, another than the old)
  changedSince,  // neither: someone changed it after the daemon did
  unknown,       // the stored password cannot be read
  undecided,     // the recorded old password is damaged, and the new one is not there
};
PasswordChangeState passwordChangeState(const PendingPasswordChange& change,
                                        const std::optional<std::string>& storedNow,
                                        bool previousHashAccepted);

// The account changes one event is to report: the accounts it names and its password changes.
struct PendingReport {
  enum class AccountKind { user, group };
  struct Account {
    AccountKind kind;
    std::string name;
    friend bool operator==(const Account&, const Account&) = default;
  };
  Uuid eventId;
  Uuid policyId;
  Uuid targetId;
  std::vector<Account> accounts;
  std::vector<PendingPasswordChange> passwords;

  bool empty() const { return accounts.empty() && passwords.empty(); }
};

// The daemon's root-only record of account changes that the server has not been told of yet, so
// that a kill, a spool that cannot be written or a tool that half succeeded never leaves a
// password nobody knows: one file per unreported event, named by its id, the service account's
// password change until the core daemon holds the new password, and the list of users the
// daemon created and has not finished (given their first password, reported). Each write is
// synced and renamed into place before it returns, so a crash leaves the old record or the new.
// The folder is made 0700 and every file 0600, root's.
class AccountChangeJournal {
 public:
  // The journal's folder below the agent directory.
  static constexpr std::string_view kFolderInAgentDirectory = "LocalSecurity";

  explicit AccountChangeJournal(std::filesystem::path folder);
  AccountChangeJournal(const AccountChangeJournal&) = delete;
  AccountChangeJournal& operator=(const AccountChangeJournal&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Replaces what was recorded for the report's event.
  std::expected<void, std::error_code> write(const PendingReport& report);
  std::expected<void, std::error_code> remove(const Uuid& eventId);
  // Every report still recorded. A file that is no report is logged and moved
  // aside; what a killed writer left half written is removed.
  std::vector<PendingReport> pendingReports();

  // The one record of the service account's password change, replaced by each write.
  std::expected<void, std::error_code> writeServiceAccountPassword(
      const PendingServiceAccountPassword& pending);
  std::expected<void, std::error_code> removeServiceAccountPassword();
  // The change still recorded, if any; a file that is no record is logged and moved aside.
  std::optional<PendingServiceAccountPassword> pendingServiceAccountPassword();

  std::expected<void, std::error_code> recordCreatedUser(const std::string& name);
  bool isUnfinishedUser(const std::string& name);
  std::expected<void, std::error_code> removeCreatedUser(const std::string& name);

 private:
  std::expected<void, std::error_code> ensureFolder() const;
  std::filesystem::path reportFile(const Uuid& eventId) const;
  std::vector<std::string> createdUsers();
  std::expected<void, std::error_code> writeCreatedUsers(const std::vector<std::string>& names);
  void moveAsideUnreadable(const std::filesystem::path& file, const std::string& why) const;

  std::filesystem::path folder_;
  platform::Logger logger_;
};

}  // namespace zv::localsecurity
