/*
 * Keeps one command's unreported account changes in memory and mirrors them in the journal under
 * the command's event id. The note calls add to the report before an account is touched,
 * passwordChanged and abandonPasswordChange then complete or drop a password note, and reported or
 * undo closes the command. They store through save, which decides from the report's content
 * whether the journal entry is written or removed. The free functions compare a recorded change
 * with the account as it is now and put the old password back where that comparison allows it.
 */
#include "localsecurity/recovery/UnreportedChanges.h"

#include <algorithm>

#include "localsecurity/LocalSecurityLog.h"

namespace zv::localsecurity {

// Judges the change by two facts read now: the hash the account holds, and whether the recorded
// old hash is one the account files would take. The second lets a damaged record be told from a
// change never made.
PasswordChangeState currentPasswordChangeState(const PendingPasswordChange& change,
                                               LocalAccountManager& manager) {
  return passwordChangeState(change, manager.storedPasswordHash(change.accountName),
                             manager.acceptsPasswordHash(change.previousHash));
}

PasswordUndo undoPasswordChange(const PendingPasswordChange& change, LocalAccountManager& manager,
                                const platform::Logger& logger) {
  const auto& name = change.accountName;
  // Checked first, because the state below is read from an account that must still exist. With the
  // account gone there is nothing to restore, so the caller may drop the record.
  if (!manager.localUserAccount(name)) {
    logger.error("The unreported password change of {} is dropped: the account is gone.", name);
    return PasswordUndo::nothingToUndo;
  }
  switch (currentPasswordChangeState(change, manager)) {
    case PasswordChangeState::notMade:
      return PasswordUndo::nothingToUndo;
    case PasswordChangeState::undecided:
      logger.error(kDamagedAndNotMade, name);
      return PasswordUndo::stillRecorded;
    case PasswordChangeState::changedSince:
      logger.error(
          "The unreported password change of {} is dropped: its password was changed again "
          "since.",
          name);
      return PasswordUndo::nothingToUndo;
    // Without the current password nobody can tell whether it was changed again since, and a
    // restore could overwrite that later one. The record therefore stays.
    case PasswordChangeState::unknown:
      logger.error("The old password of {} could not be put back: its password cannot be read.",
                   name);
      return PasswordUndo::stillRecorded;
    case PasswordChangeState::made:
      break;
  }
  // A change can count as made on the strength of its new hash alone, even when the recorded old
  // one is damaged. Without this check that damaged text would go to restorePasswordHash.
  if (!manager.acceptsPasswordHash(change.previousHash)) {
    logger.error(
        "The old password of {} could not be put back: the recorded one is no stored password "
        "the account files take.",
        name);
    return PasswordUndo::stillRecorded;
  }
  if (auto restored = manager.restorePasswordHash(name, change.previousHash); !restored) {
    logger.error("The old password of {} could not be put back: {}", name,
                 restored.error().description());
    return PasswordUndo::stillRecorded;
  }
  logger.notice("The password change of {} was not reported; its old password was put back.", name);
  return PasswordUndo::putBack;
}

// Fills memory only; the journal is first written by a note that save puts there.
UnreportedChanges::UnreportedChanges(std::shared_ptr<AccountChangeJournal> journal,
                                     const Uuid& eventId, const Uuid& policyId,
                                     const Uuid& targetId)
    : journal_(std::move(journal)),
      report_{eventId, policyId, targetId, {}, {}},
      logger_(localSecurityLogger(LogCategory::changeJournal)) {}

// An empty report means no journal entry, and recorded_ tells whether there is one to remove. It
// is cleared only after a successful removal, so a later save tries a failed one again.
std::expected<void, std::error_code> UnreportedChanges::save() {
  if (report_.empty()) {
    if (!recorded_) return {};
    auto removed = journal_->remove(report_.eventId);
    if (removed) recorded_ = false;
    return removed;
  }
  auto written = journal_->write(report_);
  if (written) recorded_ = true;
  return written;
}

std::expected<void, std::error_code> UnreportedChanges::noteAccount(PendingReport::AccountKind kind,
                                                                    const std::string& name) {
  // An account noted twice with the same kind is already in the record and costs no second write.
  const PendingReport::Account account{kind, name};
  if (std::ranges::find(report_.accounts, account) != report_.accounts.end()) return {};
  report_.accounts.push_back(account);
  auto saved = save();
  // Takes the entry out again so that the report does not name an account the caller must now
  // leave alone.
  if (!saved) report_.accounts.pop_back();
  return saved;
}

std::expected<void, std::error_code> UnreportedChanges::notePasswordChange(
    PendingPasswordChange change) {
  // Keeps one note for each account name, which is why the lookups by name below can stop at the
  // first match.
  std::erase_if(report_.passwords,
                [&](const auto& noted) { return noted.accountName == change.accountName; });
  report_.passwords.push_back(std::move(change));
  auto saved = save();
  if (!saved) report_.passwords.pop_back();
  return saved;
}

void UnreportedChanges::passwordChanged(const std::string& accountName,
                                        const std::optional<std::string>& newHash) {
  const auto change =
      std::ranges::find(report_.passwords, accountName, &PendingPasswordChange::accountName);
  // Without a hash the note stays as recorded. If the save below fails, the hash is still in
  // memory and goes out with the next successful save.
  if (change == report_.passwords.end() || !newHash) return;
  change->newHash = newHash;
  if (auto saved = save(); !saved)
    logger_.error("The new password of {} could not be noted: {}", accountName,
                  saved.error().message());
}

void UnreportedChanges::abandonPasswordChange(const std::string& accountName,
                                              LocalAccountManager& manager) {
  const auto change =
      std::ranges::find(report_.passwords, accountName, &PendingPasswordChange::accountName);
  if (change == report_.passwords.end()) return;
  // The undo reads the note through the iterator, so it must run before the erase. A note that is
  // still recorded is left for undo or the next start.
  if (undoPasswordChange(*change, manager, logger_) == PasswordUndo::stillRecorded) return;
  report_.passwords.erase(change);
  if (auto saved = save(); !saved)
    logger_.error("The account change record of event {} could not be updated: {}",
                  report_.eventId.uuidString(), saved.error().message());
}

// Emptying both lists makes save remove the journal entry, or do nothing when none was written.
void UnreportedChanges::reported() {
  report_.accounts.clear();
  report_.passwords.clear();
  if (auto saved = save(); !saved)
    logger_.error("The account change record of event {} could not be removed: {}",
                  report_.eventId.uuidString(), saved.error().message());
}

std::vector<std::string> UnreportedChanges::undo(LocalAccountManager& manager) {
  std::vector<std::string> restored;
  // The predicate does the undoing itself and runs once for each note. With one password put back
  // and a second that cannot be, the first name is returned, the second note stays, and the save
  // below writes a record holding it and the noted accounts.
  std::erase_if(report_.passwords, [&](const PendingPasswordChange& change) {
    const auto undone = undoPasswordChange(change, manager, logger_);
    if (undone == PasswordUndo::putBack) restored.push_back(change.accountName);
    return undone != PasswordUndo::stillRecorded;
  });
  if (!report_.accounts.empty())
    logger_.error(
        "The changes to {} account(s) of event {} were not reported; the next start "
        "reports them.",
        report_.accounts.size(), report_.eventId.uuidString());
  if (auto saved = save(); !saved)
    logger_.error("The account change record of event {} could not be updated: {}",
                  report_.eventId.uuidString(), saved.error().message());
  return restored;
}

}  // namespace zv::localsecurity
