/*
 * Runs the rule evaluator over a small set of scripted rights and checks both its decision and how
 * often it asks for credentials. The database and the services come from the test: lambdas play
 * the plug-in, the password prompt, the password check, group membership and user names. The ask
 * count matters as much as the outcome, because a deny reached after a needless prompt would
 * otherwise look correct. A second test follows a long chain of rules to check the depth limit.
 */
#include <gtest/gtest.h>

#include <deque>

#include "platform/authorization/AuthorizationRuleEvaluator.h"
#include "platform/authorization/AuthorizationStatus.h"
#include "platform/authorization/ScriptedAuthorizationDatabase.h"

namespace {

using platform::AuthorizationRuleEvaluator;
using Outcome = AuthorizationRuleEvaluator::Outcome;
using Array = platform::PlistValue::Array;

// Rights as the enforcement service writes them for a managed right: the plug-in first, then
// the right's original definition.
void addFixtureRights(platform::ScriptedAuthorizationDatabase& rights, bool withFallback) {
  // With `k-of-n` 1 a single allowing rule is enough, so the original definition decides only when
  // the plug-in, listed first, has not allowed.
  rights.rightSet("com.example.managed",
                  {{"class", "rule"},
                   {"rule", Array{"com.quarvent.QELAdHoc", "com.example.managed.original"}},
                   {"k-of-n", 1}});
  rights.rightSet("com.quarvent.QELAdHoc", {{"class", "evaluate-mechanisms"},
                                            {"mechanisms", Array{"QelAuthPlugin:Evaluate"}}});
  rights.rightSet("com.example.managed.original",
                  {{"class", "rule"}, {"rule", "authenticate-admin"}});
  // Each right leads back to the other: cycle.a needs cycle.b, which needs both allow and cycle.a.
  // Without a `k-of-n`, the allow entry alone must not rescue the cycle.
  rights.rightSet("cycle.a", {{"class", "rule"}, {"rule", "cycle.b"}});
  rights.rightSet("cycle.b", {{"class", "rule"}, {"rule", Array{"allow", "cycle.a"}}});
  rights.rightSet("wild.", {{"class", "allow"}});
  rights.rightSet("builtin.mechanism", {{"class", "evaluate-mechanisms"},
                                        {"mechanisms", Array{"builtin:authenticate"}}});
  rights.rightSet("root.only", {{"class", "rule"}, {"rule", "is-root"}});
  rights.rightSet("all.of", {{"class", "rule"}, {"rule", Array{"allow", "entitled-admin"}}});
  rights.rightSet("group.session",
                  {{"class", "user"}, {"group", "staff"}, {"authenticate-user", false}});
  if (withFallback) rights.rightSet("", {{"class", "deny"}});
}

// One row of the table: the right and requesting uid, the answer the plug-in gives, the passwords
// typed in order, and what must come out. Rows are filled by position, so a new member belongs at
// the end with a default.
struct Case {
  const char* name;
  std::string right;
  uid_t uid;
  Outcome plugin;
  std::vector<std::optional<std::string>> passwords;  // nothing: the requester cancels
  Outcome expected;
  // Counts calls to the prompt, including one that is cancelled.
  int expectedAsks;
  bool withFallback = true;
  // Definitions the database cannot read.
  std::vector<std::string> unreadable = {};
};

TEST(AuthorizationRuleEvaluatorTest, DecidesRightsFromTheirDefinitions) {
  // The rows work in contrasts. Four scripted passwords with three expected asks show that the
  // third wrong one ends it, although the fourth is right. `unknown.right` is denied by the
  // fallback rule, yet without that rule the same right asks once and allows. Both unreadable rows
  // keep a correct password ready: had the failure passed for a missing right or a plain deny, the
  // prompt would have been used.
  const Case cases[] = {
      {"the plug-in allows", "com.example.managed", 501, Outcome::allow, {}, Outcome::allow, 0},
      {"the plug-in denies, the original asks",
       "com.example.managed",
       501,
       Outcome::deny,
       {"right"},
       Outcome::allow,
       1},
      {"three wrong passwords",
       "com.example.managed",
       501,
       Outcome::deny,
       {"wrong", "wrong", "wrong", "right"},
       Outcome::deny,
       3},
      {"the requester cancels",
       "com.example.managed",
       501,
       Outcome::deny,
       {std::nullopt},
       Outcome::cancelled,
       1},
      {"a cancel in the plug-in ends it",
       "com.example.managed",
       501,
       Outcome::cancelled,
       {},
       Outcome::cancelled,
       0},
      {"a cycle denies", "cycle.a", 0, Outcome::allow, {}, Outcome::deny, 0},
      {"the nearest wildcard parent", "wild.x.y", 501, Outcome::deny, {}, Outcome::allow, 0},
      {"the empty rule", "unknown.right", 501, Outcome::allow, {}, Outcome::deny, 0},
      {"administrator credentials without a rule",
       "unknown.right",
       501,
       Outcome::deny,
       {"right"},
       Outcome::allow,
       1,
       false},
      {"built-in mechanisms deny", "builtin.mechanism", 0, Outcome::allow, {}, Outcome::deny, 0},
      {"is-root for root", "root.only", 0, Outcome::deny, {}, Outcome::allow, 0},
      {"is-root for a user", "root.only", 501, Outcome::deny, {}, Outcome::deny, 0},
      {"every rule must allow", "all.of", 0, Outcome::allow, {}, Outcome::deny, 0},
      {"the session user's group", "group.session", 501, Outcome::deny, {}, Outcome::allow, 0},
      {"a right that cannot be read asks nobody",
       "root.only",
       501,
       Outcome::deny,
       {"right"},
       Outcome::deny,
       0,
       false,
       {"root.only"}},
      {"a rule that cannot be read ends the evaluation",
       "com.example.managed",
       501,
       Outcome::deny,
       {"right"},
       Outcome::deny,
       0,
       true,
       {"com.quarvent.QELAdHoc"}},
  };
  for (const auto& c : cases) {
    platform::ScriptedAuthorizationDatabase rights;
    addFixtureRights(rights, c.withFallback);
    // Set after the fixture, so the right is defined but reading it fails with Internal, which
    // differs from a right that does not exist.
    for (const auto& right : c.unreadable)
      rights.failWith(platform::ScriptedAuthorizationDatabase::Call::Get, right,
                      platform::AuthorizationStatus::Internal);
    std::deque<std::optional<std::string>> passwords(c.passwords.begin(), c.passwords.end());
    int asks = 0;
    AuthorizationRuleEvaluator::Services services;
    // Only the plug-in's mechanism may arrive here. `builtin:authenticate` must be denied before
    // this call; its row scripts an allow, so passing it on would fail both this check and the
    // outcome.
    services.mechanism = [&](const std::string& mechanism, const auto&) {
      EXPECT_EQ(mechanism, "QelAuthPlugin:Evaluate");
      return c.plugin;
    };
    services.askCredentials =
        [&](const std::string&) -> std::optional<AuthorizationRuleEvaluator::Credentials> {
      ++asks;
      // An exhausted list cancels just like a scripted cancel, so a surplus ask ends the
      // evaluation and then shows up in `asks`.
      if (passwords.empty() || !passwords.front()) return std::nullopt;
      auto password = *passwords.front();
      passwords.pop_front();
      return AuthorizationRuleEvaluator::Credentials{"alice", password};
    };
    services.checkPassword = [](const std::string& name, const std::string& password) {
      return name == "alice" && password == "right";
    };
    // The credentials belong to alice, an administrator, and the session to bob, who is only in
    // staff. Mixing up the two users would therefore change the outcomes of the administrator and
    // session-group rows.
    services.isMember = [](const std::string& user, const std::string& group) {
      return (user == "alice" && group == "sudo") || (user == "bob" && group == "staff");
    };
    services.userName = [](uid_t uid) -> std::optional<std::string> {
      if (uid == 501) return "bob";
      return std::nullopt;
    };
    services.administratorsGroup = "sudo";
    AuthorizationRuleEvaluator evaluator(rights, services);
    EXPECT_EQ(evaluator.evaluate({c.right, c.uid, "prompt"}), c.expected) << c.name;
    EXPECT_EQ(asks, c.expectedAsks) << c.name;
  }
}

TEST(AuthorizationRuleEvaluatorTest, AChainDeeperThanTheLimitDenies) {
  platform::ScriptedAuthorizationDatabase rights;
  // The chain has kMaxDepth + 1 links, from chain.0 to the allowing right at its end. Starting at
  // chain.0 follows them all and exceeds the limit; starting at chain.3 leaves kMaxDepth - 2 and
  // reaches the allow.
  const int length = AuthorizationRuleEvaluator::kMaxDepth + 1;
  for (int i = 0; i < length; ++i)
    rights.rightSet("chain." + std::to_string(i),
                    {{"class", "rule"}, {"rule", "chain." + std::to_string(i + 1)}});
  rights.rightSet("chain." + std::to_string(length), {{"class", "allow"}});
  AuthorizationRuleEvaluator evaluator(rights, {});
  EXPECT_EQ(evaluator.evaluate({"chain.0", 0, ""}), Outcome::deny);
  // The same evaluator is used again, so depth counted in the denied run must not carry over into
  // this one.
  EXPECT_EQ(evaluator.evaluate({"chain.3", 0, ""}), Outcome::allow);
}

}  // namespace
