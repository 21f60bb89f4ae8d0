#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
// kMaxDepth denies. A definition that cannot be read (the database answers anything but "not
// found") ends the evaluation denied: nothing falls back to a built-in rule or to asking for
// an administrator's name and password in its place.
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
  // One evaluation's path: the rules being followed, and whether a definition could not be read.
  struct Walk {
    std::vector<std::string> chain;
    bool unreadable = false;
  };
  Outcome evaluateDefinition(const Definition& definition, const Request& request,
                             Walk& walk) const;
  Outcome evaluateRule(const std::string& name, const Request& request, Walk& walk) const;
  Outcome evaluateUser(const Definition& definition, const Request& request) const;
  Outcome evaluateMechanisms(const Definition& definition, const Request& request) const;
  // The stored definition of the name; nothing when it has none, and nothing with
  // `walk.unreadable` set when it could not be read.
  std::optional<Definition> stored(const std::string& name, Walk& walk) const;
  std::optional<Definition> definitionFor(const std::string& right, Walk& walk) const;

  const AuthorizationDatabase& database_;
  Services services_;
};

}  // namespace platform
