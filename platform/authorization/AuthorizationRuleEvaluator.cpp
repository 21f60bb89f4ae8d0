/*
 * Decides an authorization request by finding the definition that covers the right and following
 * it until it yields allow, deny or cancelled. evaluate picks the definition, evaluateDefinition
 * branches on its class, and a "rule" class goes back through evaluateRule for each name, so
 * nested rules recurse between those two. One Walk passes by reference through that recursion: its
 * chain stops cycles, and its unreadable flag, once set, turns the whole answer into a denial.
 * Missing or mistyped keys mostly end in a denial or a fixed default.
 */
#include "platform/authorization/AuthorizationRuleEvaluator.h"

#include <string.h>

#include <algorithm>

#include "platform/authorization/AuthorizationStatus.h"

namespace platform {
namespace {

using Outcome = AuthorizationRuleEvaluator::Outcome;
using Definition = AuthorizationDatabase::Definition;

// Gives null both when the key is absent and when its value is no string. The pointer refers into
// the definition, so it must not outlive it.
const std::string* textOf(const Definition& definition, const std::string& key) {
  auto found = definition.find(key);
  return found == definition.end() ? nullptr : found->second.as<std::string>();
}

// Accepts a boolean or an integer, where 0 is false and any other number true. Another type counts
// as absent, so the caller's default applies.
std::optional<bool> flagOf(const Definition& definition, const std::string& key) {
  auto found = definition.find(key);
  if (found == definition.end()) return std::nullopt;
  if (auto value = found->second.as<bool>()) return *value;
  if (auto value = found->second.as<std::int64_t>()) return *value != 0;
  return std::nullopt;
}

// A number stored as text, such as "3", is treated as absent.
std::optional<std::int64_t> numberOf(const Definition& definition, const std::string& key) {
  auto found = definition.find(key);
  if (found == definition.end()) return std::nullopt;
  if (auto value = found->second.as<std::int64_t>()) return *value;
  return std::nullopt;
}

// A string or an array of strings; nothing when it is neither.
std::optional<std::vector<std::string>> namesOf(const Definition& definition,
                                                const std::string& key) {
  auto found = definition.find(key);
  if (found == definition.end()) return std::nullopt;
  if (auto name = found->second.as<std::string>()) return std::vector<std::string>{*name};
  auto array = found->second.as<PlistValue::Array>();
  if (!array) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : *array) {
    auto name = item.as<std::string>();
    // One item that is not a string voids the whole list, which makes the callers deny instead of
    // skipping a rule or mechanism.
    if (!name) return std::nullopt;
    names.push_back(*name);
  }
  return names;
}

// Without "allow-root" and "authenticate-user" the defaults of evaluateUser apply, so even uid 0
// is asked for credentials here.
const Definition kAuthenticateAdmin = {{"class", "user"}, {"group", "admin"}, {"tries", 3}};

}  // namespace

// The database is kept by reference and must outlive the evaluator.
AuthorizationRuleEvaluator::AuthorizationRuleEvaluator(const AuthorizationDatabase& database,
                                                       Services services)
    : database_(database), services_(std::move(services)) {}

std::optional<AuthorizationRuleEvaluator::Definition> AuthorizationRuleEvaluator::stored(
    const std::string& name, Walk& walk) const {
  // After one failed read nothing more is looked up, so a later, broader definition cannot stand
  // in for the unreadable one.
  if (walk.unreadable) return std::nullopt;
  auto found = database_.rightGet(name);
  if (found) return std::move(*found);
  // The empty name is refused as a right, and so has no definition either.
  if (found.error() != AuthorizationStatus::RightNotFound &&
      found.error() != AuthorizationStatus::InvalidRight)
    walk.unreadable = true;
  return std::nullopt;
}

std::optional<AuthorizationRuleEvaluator::Definition> AuthorizationRuleEvaluator::definitionFor(
    const std::string& right, Walk& walk) const {
  if (auto own = stored(right, walk)) return own;
  // "a.b.c" falls back to "a.b.", then "a.", then "".
  for (auto end = right.rfind('.'); end != std::string::npos && !walk.unreadable;) {
    if (auto found = stored(right.substr(0, end + 1), walk)) return found;
    // For a leading dot, as in ".a", end - 1 would wrap round to the largest position and find the
    // same dot again without end.
    if (end == 0) break;
    end = right.rfind('.', end - 1);
  }
  return stored("", walk);
}

Outcome AuthorizationRuleEvaluator::evaluate(const Request& request) const {
  Walk walk;
  auto definition = definitionFor(request.right, walk);
  if (walk.unreadable) return Outcome::deny;
  // Goes through evaluateRule, so a stored "authenticate-admin" takes precedence over the built-in
  // one.
  if (!definition) return evaluateRule("authenticate-admin", request, walk);
  // The right itself goes on the chain, so a rule that names it again is a cycle and denies.
  walk.chain.push_back(request.right);
  const auto outcome = evaluateDefinition(*definition, request, walk);
  return walk.unreadable ? Outcome::deny : outcome;
}

Outcome AuthorizationRuleEvaluator::evaluateRule(const std::string& name, const Request& request,
                                                 Walk& walk) const {
  auto& chain = walk.chain;
  // The chain already holds the requested right, so with kMaxDepth 16 fifteen nested rules are
  // followed and the sixteenth denies.
  if (chain.size() >= static_cast<std::size_t>(kMaxDepth) ||
      std::find(chain.begin(), chain.end(), name) != chain.end())
    return Outcome::deny;
  // Rule names are looked up exactly, with no wildcard parents, and a stored definition wins over
  // the built-in of the same name.
  const auto definition = stored(name, walk);
  if (walk.unreadable) return Outcome::deny;
  chain.push_back(name);
  Outcome outcome = Outcome::deny;
  if (definition) {
    outcome = evaluateDefinition(*definition, request, walk);
  } else if (name == "allow") {
    outcome = Outcome::allow;
  } else if (name == "is-root") {
    outcome = request.uid == 0 ? Outcome::allow : Outcome::deny;
  } else if (name == "authenticate-admin" || name == "default") {
    outcome = evaluateUser(kAuthenticateAdmin, request);
  }
  // "deny", "entitled-admin" and unknown names deny.
  chain.pop_back();
  // Only the current nesting is on the chain: two sibling entries may name the same rule without
  // counting as a cycle.
  return outcome;
}

Outcome AuthorizationRuleEvaluator::evaluateDefinition(const Definition& definition,
                                                       const Request& request, Walk& walk) const {
  const auto* kind = textOf(definition, "class");
  if (!kind) return Outcome::deny;
  if (*kind == "allow") return Outcome::allow;
  if (*kind == "user") return evaluateUser(definition, request);
  if (*kind == "evaluate-mechanisms") return evaluateMechanisms(definition, request);
  // The "deny" class and any unknown class end here.
  if (*kind != "rule") return Outcome::deny;
  auto rules = namesOf(definition, "rule");
  if (!rules || rules->empty()) return Outcome::deny;
  const auto needed = numberOf(definition, "k-of-n");
  std::int64_t allowed = 0;
  for (const auto& name : *rules) {
    const auto outcome = evaluateRule(name, request, walk);
    if (walk.unreadable) return Outcome::deny;
    // Checked before counting, so a cancellation ends a "k-of-n" rule too, even where later rules
    // could still reach the number.
    if (outcome == Outcome::cancelled) return outcome;
    if (outcome == Outcome::allow) ++allowed;
    if (!needed && outcome == Outcome::deny) return Outcome::deny;
    // With "k-of-n" 2 and the outcomes allow, deny, allow, the count goes 1, 1, 2 and the third
    // rule allows; any rules after it are not run.
    if (needed && allowed >= *needed) return Outcome::allow;
  }
  // Reaching the end without "k-of-n" means that no rule denied; with it, that too few allowed.
  return needed ? Outcome::deny : Outcome::allow;
}

Outcome AuthorizationRuleEvaluator::evaluateUser(const Definition& definition,
                                                 const Request& request) const {
  if (flagOf(definition, "allow-root").value_or(false) && request.uid == 0) return Outcome::allow;
  const auto* groupName = textOf(definition, "group");
  // The name "admin" stands for whatever group the services call administrators. A definition
  // without a group leaves this empty, and then every user counts as a member.
  const std::string group = groupName && *groupName == "admin"
                                ? services_.administratorsGroup
                                : (groupName ? *groupName : std::string());
  const auto inGroup = [&](const std::string& user) {
    return group.empty() || (services_.isMember && services_.isMember(user, group));
  };
  // With "authenticate-user" false nobody is prompted: the requester's own uid must map to a user
  // name, and that user must be in the group.
  if (!flagOf(definition, "authenticate-user").value_or(true)) {
    auto user = services_.userName ? services_.userName(request.uid) : std::nullopt;
    return user && inGroup(*user) ? Outcome::allow : Outcome::deny;
  }
  // With no means to ask or to check, the outcome is cancelled, which also stops any enclosing
  // rule list from trying its next entry.
  if (!services_.askCredentials || !services_.checkPassword) return Outcome::cancelled;
  // Three tries when none are given; 0 or -1 becomes 1, and 1000 becomes 100.
  const auto tries = std::clamp<std::int64_t>(numberOf(definition, "tries").value_or(3), 1, 100);
  for (std::int64_t attempt = 0; attempt < tries; ++attempt) {
    auto credentials = services_.askCredentials(request.prompt);
    if (!credentials) return Outcome::cancelled;
    // A correct password of someone outside the group uses up a try just like a wrong password.
    const bool valid = services_.checkPassword(credentials->name, credentials->password) &&
                       inGroup(credentials->name);
    // Done before either way out of the try; a plain memset on a string about to be destroyed
    // could be optimised away.
    explicit_bzero(credentials->password.data(), credentials->password.size());
    if (valid) return Outcome::allow;
  }
  return Outcome::deny;
}

Outcome AuthorizationRuleEvaluator::evaluateMechanisms(const Definition& definition,
                                                       const Request& request) const {
  auto mechanisms = namesOf(definition, "mechanisms");
  if (!mechanisms || mechanisms->empty()) return Outcome::deny;
  for (const auto& entry : *mechanisms) {
    const auto mechanism = entry.substr(0, entry.find(','));  // ",privileged" says where it runs
    const auto colon = mechanism.find(':');
    // "QelAuthPlugin:login,privileged" has become "QelAuthPlugin:login" and passes under the
    // default bundle name; an entry without a colon or with another bundle denies. Entries are
    // checked one at a time, so earlier mechanisms may already have run by then.
    if (colon == std::string::npos || mechanism.substr(0, colon) != services_.pluginBundle ||
        !services_.mechanism)
      return Outcome::deny;
    const auto outcome = services_.mechanism(mechanism, request);
    if (outcome != Outcome::allow) return outcome;
  }
  return Outcome::allow;
}

}  // namespace platform
