#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "localsecurity/manager/LocalAccountManager.h"
#include "localsecurity/recovery/AccountChangeJournal.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// The account changes of one command that its event has yet to report, kept in the journal
// until it has. Before it changes an account the command notes it here, and before a password
// also what the server is to be told and the password to put back; a note that cannot be
// written means the change must not be made. Once the frame has sent the event or not,
// reported() drops the record, or undo() puts back every password that was changed and keeps
// the other accounts for the next start to report. Nothing is written for a command that
// changes nothing.
class UnreportedChanges {
 public:
  UnreportedChanges(std::shared_ptr<AccountChangeJournal> journal, const Uuid& eventId,
                    const Uuid& policyId, const Uuid& targetId);
  UnreportedChanges(const UnreportedChanges&) = delete;
  UnreportedChanges& operator=(const UnreportedChanges&) = delete;

  const Uuid& eventId() const { return report_.eventId; }
  AccountChangeJournal& journal() const { return *journal_; }

  std::expected<void, std::error_code> noteAccount(PendingReport::AccountKind kind,
                                                   const std::string& name);
  std::expected<void, std::error_code> notePasswordChange(PendingPasswordChange change);
  // After the tool succeeded: the stored password now. When that cannot be noted the record
  // stays as it was, which the next start also reads as a change made.
  void passwordChanged(const std::string& accountName, const std::optional<std::string>& newHash);
  // After the tool failed: the old password put back should it have written the new one all the
  // same, and the note dropped.
  void abandonPasswordChange(const std::string& accountName, LocalAccountManager& manager);

  // The event reached the spool.
  void reported();
  // It did not: each changed password put back (one line each). A password that cannot be put
  // back stays recorded, for the next start to report or undo. The accounts whose old password
  // is back.
  std::vector<std::string> undo(LocalAccountManager& manager);

 private:
  std::expected<void, std::error_code> save();

  std::shared_ptr<AccountChangeJournal> journal_;
  PendingReport report_;
  bool recorded_ = false;
  platform::Logger logger_;
};

// The line of a change whose recorded old password is damaged and whose new one the account
// does not hold: the record is kept for someone to look at.
inline constexpr const char* kDamagedAndNotMade =
    "The unreported password change of {} is kept: its recorded old password is damaged and "
    "the account does not hold the new one.";

// Where a recorded change stands on this machine now.
PasswordChangeState currentPasswordChangeState(const PendingPasswordChange& change,
                                               LocalAccountManager& manager);

// What undoing a recorded password change came to.
enum class PasswordUndo {
  stillRecorded,  // it could not be put back or checked: the record must stay
  nothingToUndo,  // never made, changed again since, or the account gone
  putBack,        // the old password is back
};
// Puts the old password of a recorded change back when the change was made and the recorded old
// one is a stored password the account files take, with one line for each outcome but a change
// never made.
PasswordUndo undoPasswordChange(const PendingPasswordChange& change, LocalAccountManager& manager,
                                const platform::Logger& logger);

}  // namespace zv::localsecurity
