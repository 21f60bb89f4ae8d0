/*
 * Carries a password change of the service account through the journal so that it ends either
 * stored with the core daemon or undone. record() reads the stored password, fills pending_ and
 * writes it to the journal; store() and abandon() work from that same pending_, so record() must
 * have returned true before store() is called. Both settleUntaken() and putBack() answer whether
 * the journal record may go, and a false answer leaves it there for another attempt.
 * settleServiceAccountPassword() needs nothing but the record itself, so it serves abandon() as
 * well as a record left by an earlier run.
 */
#include "localsecurity/serviceaccount/ServiceAccountPasswordChange.h"

#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/passwords/Secret.h"

namespace zv::localsecurity {
namespace {

// What a new local account holds until its first password: locked, with no hash.
constexpr std::string_view kLockOfANewAccount = "!";

// A failed removal is only logged and the callers go on; the record then remains in the journal
// and is judged afresh by the next settling.
void removeRecord(AccountChangeJournal& journal, const platform::Logger& logger) {
  if (auto removed = journal.removeServiceAccountPassword(); !removed)
    logger.error("The service account's password change record could not be removed: {}",
                 removed.error().message());
}

// Whether the recorded old password is back, so that the record may go.
bool putBack(const PendingServiceAccountPassword& pending, LocalAccountManager& manager,
             const platform::Logger& logger, std::string_view why) {
  const auto& name = pending.accountName;
  // Checked before the restore, so that text from a damaged record is not handed to the account
  // files as a password.
  if (!manager.acceptsPasswordHash(pending.previousHash)) {
    logger.error(
        "The old password of the service account {} could not be put back: the recorded one is "
        "no stored password the account files take; the change stays recorded.",
        name);
    return false;
  }
  if (auto restored = manager.restorePasswordHash(name, pending.previousHash); !restored) {
    logger.error("The old password of the service account {} could not be put back: {}", name,
                 restored.error().description());
    return false;
  }
  logger.notice("The password of the service account {} {}; its old password was put back.", name,
                why);
  return true;
}

// The outcome when the account does not take the recorded password; whether the record may go.
bool settleUntaken(const PendingServiceAccountPassword& pending, LocalAccountManager& manager,
                   const platform::Logger& logger) {
  const auto& name = pending.accountName;
  // Reached when the recorded password was refused, so the stored text tells the rest: the old
  // hash, or a password that is neither old nor new.
  const auto now = manager.storedPasswordHash(name);
  if (!now) {
    logger.error(
        "The recorded password change of the service account {} is kept: its password cannot be "
        "read.",
        name);
    return false;
  }
  // This comparison comes before the check for damage: when the account still holds the recorded
  // text there is nothing to put back, and the record can go.
  if (*now == pending.previousHash) {
    logger.notice(
        "The password change of the service account {} was not made; its old password stands.",
        name);
    return true;
  }
  // A damaged record says nothing about a password that is neither: it waits for a look.
  if (!manager.acceptsPasswordHash(pending.previousHash)) {
    logger.error(
        "The recorded password change of the service account {} is kept: its recorded old "
        "password is damaged and the account does not take the new one.",
        name);
    return false;
  }
  // For an account that existed before, a third password was set by someone after the record was
  // written, and overwriting it would undo their change.
  if (!pending.accountMade) {
    logger.error(
        "The recorded password change of the service account {} is dropped: its password was "
        "changed again since.",
        name);
    return true;
  }
  return putBack(pending, manager, logger, "is the one it was made with, which nobody keeps");
}

}  // namespace

void settleServiceAccountPassword(const PendingServiceAccountPassword& pending,
                                  AccountChangeJournal& journal, ServiceAccount& serviceAccount,
                                  LocalAccountManager& manager, const platform::Logger& logger) {
  const auto& name = pending.accountName;
  // Also the state after a stop between writing the record and making the account: with no account
  // there is no password to put back.
  if (!manager.localUserAccount(name)) {
    logger.notice(
        "The recorded password change of the service account {} is dropped: the account does "
        "not exist.",
        name);
    return removeRecord(journal, logger);
  }
  const ServiceAccount::StoredPassword stored{pending.passwordHash, pending.encryptedPassword};
  // Without the clear password the account cannot be tested, so neither storing nor putting back
  // can be chosen and the record stays.
  auto clear = serviceAccount.decrypted(stored);
  if (!clear) {
    logger.error(
        "The recorded password change of the service account {} is kept: its new password "
        "cannot be read with the agent's key.",
        name);
    return;
  }
  const Secret password(std::move(*clear));
  bool settled = false;
  // The password is tried against the account rather than comparing hashes, so the outcome depends
  // on what the account takes now.
  if (!manager.validateLocalUser(name, password.value)) {
    settled = settleUntaken(pending, manager, logger);
  } else if (serviceAccount.store(stored)) {
    logger.notice("The new password of the service account {} is stored with the core daemon.",
                  name);
    settled = true;
  } else {
    settled = putBack(pending, manager, logger, "was not stored with the core daemon");
  }
  if (settled) removeRecord(journal, logger);
}

ServiceAccountPasswordChange::ServiceAccountPasswordChange(AccountChangeJournal& journal,
                                                           ServiceAccount& serviceAccount,
                                                           LocalAccountManager& manager)
    : journal_(journal),
      serviceAccount_(serviceAccount),
      manager_(manager),
      logger_(localSecurityLogger(LogCategory::changeJournal)) {}

bool ServiceAccountPasswordChange::record(const ServiceAccount::StoredPassword& newPassword,
                                          bool accountMade) {
  const auto& name = serviceAccount_.username();
  std::optional<std::string> previous{kLockOfANewAccount};
  // An account still to be made has no stored password to read, so "!" stands in as its old one,
  // and putting that back locks it.
  if (!accountMade) previous = manager_.storedPasswordHash(name);
  if (!previous) {
    logger_.error(
        "Couldn't record the password change of the service account {}: its password cannot be "
        "read.",
        name);
    return false;
  }
  // The fields are filled by position: the hash comes before the encrypted text, and swapping
  // these two strings would still compile.
  pending_ = {name, std::move(*previous), accountMade, newPassword.hash, newPassword.encrypted};
  if (auto written = journal_.writeServiceAccountPassword(pending_); !written) {
    logger_.error("Couldn't record the password change of the service account {}: {}", name,
                  written.error().message());
    return false;
  }
  // Set only once the journal holds the record, so abandon() does nothing after a failed record().
  recorded_ = true;
  return true;
}

bool ServiceAccountPasswordChange::store() {
  if (serviceAccount_.store({pending_.passwordHash, pending_.encryptedPassword})) {
    removeRecord(journal_, logger_);
    recorded_ = false;
    return true;
  }
  // If the old password cannot be put back either, recorded_ stays true and a following abandon()
  // tries again.
  if (putBack(pending_, manager_, logger_, "was not stored with the core daemon")) {
    removeRecord(journal_, logger_);
    recorded_ = false;
  }
  return false;
}

void ServiceAccountPasswordChange::abandon() {
  if (!recorded_) return;
  settleServiceAccountPassword(pending_, journal_, serviceAccount_, manager_, logger_);
  // Cleared even when the settling kept the record: from here on the journal's copy alone carries
  // the change.
  recorded_ = false;
}

}  // namespace zv::localsecurity
