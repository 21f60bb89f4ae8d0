/*
 * Tests local users against the account references of a provisioned group. The two matchable()
 * overloads wrap each list entry, in list order, in an object of the fitting kind; the member
 * passes then call matches() on it user by user and ask failed() whether it gave up.
 */
#include "localsecurity/provision/MatchableAccount.h"

#include "localsecurity/LocalSecurityLog.h"

namespace zv::localsecurity {

bool MatchableBuiltinAccount::matches(const LocalUserAccount& account) {
  return account.relativeId() == account_.relativeId;
}

std::string MatchableBuiltinAccount::identifier() const {
  return "[RID " + std::to_string(account_.relativeId) + "]";
}

bool MatchableProvisionedAccount::nameMatches(const std::string& name) {
  const auto& regex = account_.accountNameRegex();
  if (!regex) return name == account_.accountName();
  if (timedOut_) return false;
  const auto found = regex->findsMatch(name);
  if (found) return *found;
  // Only a timeout is remembered and ends further attempts. Any other matching error rejects this
  // one name, and the next name is tried again.
  if (found.error().timedOut) {
    timedOut_ = true;
    localSecurityLogger(LogCategory::provisionSecurity)
        .error("Regular expression \"{}\" ran out of time matching \"{}\"; it matches no account.",
               account_.accountName(), name);
  } else {
    localSecurityLogger(LogCategory::provisionSecurity)
        .error("Regular expression \"{}\" could not be matched against \"{}\" - {}",
               account_.accountName(), name, found.error().description);
  }
  return false;
}

bool MatchableProvisionedAccount::matches(const LocalUserAccount& account) {
  if (nameMatches(account.accountName())) return true;
  // 0 means that the reference carries no identifier. Without that test, such a reference would
  // match an account whose own identifier is 0.
  return account_.relativeId() != 0 && account_.relativeId() == account.relativeId();
}

std::string MatchableProvisionedAccount::identifier() const {
  // An opening parenthesis is taken as the mark of an expression, for the log text only; matching
  // relies on accountNameRegex().
  if (account_.accountName().starts_with('(')) return "regex " + account_.accountName();
  return account_.accountName() + " [RID " + std::to_string(account_.relativeId()) + "]";
}

std::vector<std::unique_ptr<MatchableAccount>> matchable(const std::vector<BuiltinAccount>& list) {
  std::vector<std::unique_ptr<MatchableAccount>> references;
  for (const auto& account : list)
    references.push_back(std::make_unique<MatchableBuiltinAccount>(account));
  return references;
}

std::vector<std::unique_ptr<MatchableAccount>> matchable(
    const std::vector<ProvisionedAccount>& list) {
  std::vector<std::unique_ptr<MatchableAccount>> references;
  for (const auto& account : list)
    references.push_back(std::make_unique<MatchableProvisionedAccount>(account));
  return references;
}

}  // namespace zv::localsecurity
