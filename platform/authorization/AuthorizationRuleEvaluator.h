#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/authorization/AuthorizationDatabase.h"

namespace platform {

// Decides a right from the rights database. A right's definition is its own, else its nearest
// wildcard parent's ("a.b." for "a.b.c"), else the "" rule's, else administrator credentials.
// Classes: "allow", "deny", "user" ("allow-root", "group", "authenticate-user", "tries"),
// "rule" (the named rules in order; with "k-of-n" a denial moves on to the next, without it
// every rule must allow; a cancellation ends the evaluation) and "evaluate-mechanisms"
// (plug-in mechanisms "Bundle:Name"; built-in or unknown bundles deny). Named rules the database
// lacks are the built-ins "allow", "deny", "is-root", "authenticate-admin" (also "default") and
// "entitled-admin" (deny: nothing holds entitlements here). A cycle or a chain deeper than
// kMaxDepth denies.
class AuthorizationRuleEvaluator {
 public:
  enum class Outcome { allow, deny, cancelled };

  struct Request {
    std::string right;
    uid_t uid = 0;
    std::string prompt;
  };
  struct Credentials {
    std::string name;
    std::string password;
  };
  struct Services {
    // Runs one mechanism ("Bundle:Name") of a loaded plug-in.
    std::function<Outcome(const std::string& mechanism, const Request& request)> mechanism;
    // Asks the requester; nothing when it cancelled.
    std::function<std::optional<Credentials>(const std::string& prompt)> askCredentials;
    // Whether the password is the user's and the account may be used.
    std::function<bool(const std::string& name, const std::string& password)> checkPassword;
    std::function<bool(const std::string& user, const std::string& group)> isMember;
    std::function<std::optional<std::string>(uid_t uid)> userName;
    std::string administratorsGroup = "admin";
    // The bundle whose mechanisms this host runs.
    std::string pluginBundle = "QelAuthPlugin";
  };

  static constexpr int kMaxDepth = 16;

  AuthorizationRuleEvaluator(const AuthorizationDatabase& database, Services services);
  Outcome evaluate(const Request& request) const;

 private:
  using Definition = AuthorizationDatabase::Definition;
  Outcome evaluateDefinition(const Definition& definition, const Request& request,
                             std::vector<std::string>& chain) const;
  Outcome evaluateRule(const std::string& name, const Request& request,
                       std::vector<std::string>& chain) const;
  Outcome evaluateUser(const Definition& definition, const Request& request) const;
  Outcome evaluateMechanisms(const Definition& definition, const Request& request) const;
  std::optional<Definition> definitionFor(const std::string& right) const;

  const AuthorizationDatabase& database_;
  Services services_;
};

}  // namespace platform
