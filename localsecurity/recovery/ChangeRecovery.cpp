/*
 * Settles the account changes that the journal still holds after a restart. The service account's
 * password comes first, then each pending report on its own. For a report, the passwords stored
 * now decide which changes took place; these and the named accounts that still exist go into an
 * event under the recorded ids. If the event is in the spool, the changes stand, and if it cannot
 * be put there, the old passwords are put back. What could be neither reported nor undone is
 * written back to the journal, and otherwise the record is removed.
 */
#include "localsecurity/recovery/ChangeRecovery.h"

#include <algorithm>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventUploader.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/command/LocalSecurityCommand.h"
#include "localsecurity/recovery/AccountChangeJournal.h"
#include "localsecurity/recovery/UnreportedChanges.h"
#include "localsecurity/serviceaccount/ServiceAccountPasswordChange.h"

namespace zv::localsecurity {
namespace {

// The event of a recorded report, under the ids it was recorded with.
class RecoveredReport final : public LocalSecurityCommand {
 public:
  // The recorded event id is reused because alreadySpooled() looks for the event by it and the
  // journal names the record's file after it.
  RecoveredReport(AgentConfiguration& configuration,
                  std::shared_ptr<const EventTransporter> eventTransport,
                  const PendingReport& report)
      : LocalSecurityCommand(configuration, std::move(eventTransport), report.targetId,
                             report.policyId, report.eventId) {}
};

// An event in any folder of the spool was written whole before the kill: the uploader may have
// taken it on since, or the server have it already.
bool alreadySpooled(const AgentConfiguration& configuration, const Uuid& eventId) {
  return EventUploader(configuration).holdsEvent(eventId);
}

// Holds the services that settle() needs and carries nothing over from one report to the next.
class Recovery {
 public:
  explicit Recovery(DependencyContainer& services)
      : configuration_(
            services.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration)),
        transport_(services.resolve<EventTransporter>(LocalSecurityServiceKey::eventTransport)),
        manager_(
            services.resolve<LocalAccountManager>(LocalSecurityServiceKey::localAccountManager)),
        journal_(
            services.resolve<AccountChangeJournal>(LocalSecurityServiceKey::accountChangeJournal)),
        logger_(localSecurityLogger(LogCategory::changeJournal)) {}

  void settle(const PendingReport& report) {
    const auto eventId = report.eventId.uuidString();
    RecoveredReport command(*configuration_, transport_, report);
    // Collects what has to stay recorded. It starts with the ids alone, which counts as empty, so
    // a report for which nothing is added is removed at the end.
    PendingReport remaining{report.eventId, report.policyId, report.targetId, {}, {}};
    // Points into report.passwords, which the caller keeps alive and unchanged during the call.
    std::vector<const PendingPasswordChange*> made;
    for (const auto& change : report.passwords) {
      const auto& name = change.accountName;
      const auto account = manager_->localUserAccount(name);
      if (!account) {
        logger_.error("The unreported password change of {} is dropped: the account is gone.",
                      name);
        continue;
      }
      // Only undecided and unknown changes are copied to remaining. A change that was not made, or
      // was overtaken by a later one, drops out here, but its account can still be reported
      // without a password below.
      switch (currentPasswordChangeState(change, *manager_)) {
        case PasswordChangeState::notMade:
          logger_.notice(
              "The password change of {} was not made before the restart; its old "
              "password stands.",
              name);
          break;
        case PasswordChangeState::changedSince:
          logger_.error(
              "The unreported password change of {} is dropped: its password was "
              "changed again since.",
              name);
          break;
        case PasswordChangeState::undecided:
          logger_.error(kDamagedAndNotMade, name);
          remaining.passwords.push_back(change);
          break;
        case PasswordChangeState::unknown:
          logger_.error(
              "The unreported password change of {} is kept: its password cannot be "
              "read.",
              name);
          remaining.passwords.push_back(change);
          break;
        case PasswordChangeState::made:
          command.inventoryChangedUser(
              *account, LocalSecurityCommand::PasswordReport{change.encryptedPassword,
                                                             change.passwordChangeId});
          made.push_back(&change);
          break;
      }
    }
    // Keeps a user whose password change is already in the event from being added a second time.
    // With a change made for "user1" and the accounts user "user1" and group "staff", only the
    // group is added below and accounts becomes 1. The kind is tested first, so a group of the
    // same name is not skipped.
    const auto reportedWithPassword = [&made](const std::string& name) {
      return std::ranges::any_of(made,
                                 [&](const auto* change) { return change->accountName == name; });
    };
    std::size_t accounts = 0;
    for (const auto& account : report.accounts) {
      if (account.kind == PendingReport::AccountKind::group) {
        if (const auto group = manager_->localGroupAccount(account.name)) {
          command.inventoryChangedGroup(*group, *manager_);
          ++accounts;
        }
      } else if (!reportedWithPassword(account.name)) {
        if (const auto user = manager_->localUserAccount(account.name)) {
          command.inventoryChangedUser(*user, std::nullopt);
          ++accounts;
        }
      }
    }

    // With no change made and no named account left there is nothing to tell the server, and no
    // event is sent.
    if (!made.empty() || accounts > 0) {
      // If the event got through before the restart, it is not sent again, and the changes are
      // treated like newly spooled ones.
      const auto sent = alreadySpooled(*configuration_, report.eventId)
                            ? LocalSecurityCommand::Sent::spooled
                            : command.invoke(std::nullopt, [] { return true; });
      if (sent == LocalSecurityCommand::Sent::spooled) {
        for (const auto* change : made) {
          logger_.notice("The password change of {} was reported after a restart, as event {}.",
                         change->accountName, eventId);
          // A new user whose first password this was is finished.
          if (auto finished = journal_->removeCreatedUser(change->accountName); !finished)
            logger_.error("The local user {} stays recorded as unfinished: {}", change->accountName,
                          finished.error().message());
        }
        if (accounts > 0)
          logger_.notice("The changes to {} account(s) were reported after a restart, as event {}.",
                         accounts, eventId);
      } else {
        // The server will not learn these new passwords from this event, so the old ones are put
        // back. A change stays recorded only when the undo says it still has to be.
        for (const auto* change : made)
          if (undoPasswordChange(*change, *manager_, logger_) == PasswordUndo::stillRecorded)
            remaining.passwords.push_back(*change);
        // The whole recorded list is kept, including accounts not found just now, so the next run
        // can report them again.
        remaining.accounts = report.accounts;
      }
    }
    // Comes last, so a kill before this point leaves the old record, and the next run settles the
    // report again from the passwords stored then.
    const auto saved =
        remaining.empty() ? journal_->remove(report.eventId) : journal_->write(remaining);
    if (!saved)
      logger_.error("The account change record of event {} could not be updated: {}", eventId,
                    saved.error().message());
  }

 private:
  std::shared_ptr<AgentConfiguration> configuration_;
  std::shared_ptr<EventTransporter> transport_;
  std::shared_ptr<LocalAccountManager> manager_;
  std::shared_ptr<AccountChangeJournal> journal_;
  platform::Logger logger_;
};

}  // namespace

// A change without a noted outcome counts as made as soon as the stored password differs from the
// old one, so this has to run before anything else changes passwords.
void recoverUnreportedChanges(DependencyContainer& services) {
  const auto journal =
      services.resolve<AccountChangeJournal>(LocalSecurityServiceKey::accountChangeJournal);
  if (const auto serviceAccountPassword = journal->pendingServiceAccountPassword())
    settleServiceAccountPassword(
        *serviceAccountPassword, *journal,
        *services.resolve<ServiceAccount>(LocalSecurityServiceKey::serviceAccount),
        *services.resolve<LocalAccountManager>(LocalSecurityServiceKey::localAccountManager),
        localSecurityLogger(LogCategory::changeJournal));
  // The reports are read into memory up front, so settle() can remove or replace their files while
  // the loop runs.
  const auto reports = journal->pendingReports();
  if (reports.empty()) return;
  Recovery recovery(services);
  for (const auto& report : reports) recovery.settle(report);
}

}  // namespace zv::localsecurity
