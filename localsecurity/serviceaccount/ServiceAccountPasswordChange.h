#pragma once

#include "localsecurity/manager/LocalAccountManager.h"
#include "localsecurity/manager/ServiceAccount.h"
#include "localsecurity/recovery/AccountChangeJournal.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// The service account's password changes through the account change journal, so that a kill or
// a core daemon that does not take the new password never leaves the account with a password
// that only the machine has. Before the account is made or its password set, the change is
// recorded: the new password as the core daemon is to keep it, and the stored password that
// puts the old one back ("!" for an account this change makes). The record goes once the core
// daemon holds the new password or the old one is back; whatever a kill left is settled at the
// next start, before any request. No event tells the server of any of it.
class ServiceAccountPasswordChange {
 public:
  ServiceAccountPasswordChange(AccountChangeJournal& journal, ServiceAccount& serviceAccount,
                               LocalAccountManager& manager);

  // Before the account is made (`accountMade`) or, for an account that exists, before its
  // password is set; false (logged) means the change must not be made.
  bool record(const ServiceAccount::StoredPassword& newPassword, bool accountMade);
  // After the password tool succeeded: the new password stored with the core daemon, or, when
  // it does not take it, the old one put back. Whether the core daemon holds it.
  bool store();
  // After a step failed: whatever the change left is undone or finished, as at a start.
  void abandon();

 private:
  AccountChangeJournal& journal_;
  ServiceAccount& serviceAccount_;
  LocalAccountManager& manager_;
  PendingServiceAccountPassword pending_;
  bool recorded_ = false;
  platform::Logger logger_;
};

// What a recorded change comes to, judged by whether the account takes the recorded password:
// stored with the core daemon when it does; dropped when the account holds its old password, or
// someone else's since; otherwise (the password the account was made with, or the new one the
// core daemon did not take) the old password put back. The record stays only where that cannot
// be done or judged; one line for each outcome.
void settleServiceAccountPassword(const PendingServiceAccountPassword& pending,
                                  AccountChangeJournal& journal, ServiceAccount& serviceAccount,
                                  LocalAccountManager& manager, const platform::Logger& logger);

}  // namespace zv::localsecurity
