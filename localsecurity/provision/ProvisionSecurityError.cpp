/*
 * Turns a provisioning failure into one English sentence, filled in with the account's name or
 * relative identifier where the code calls for one.
 */
#include "localsecurity/provision/ProvisionSecurityError.h"

namespace zv::localsecurity {

std::string ProvisionSecurityError::description() const {
  const auto quoted = "\"" + name + "\"";
  switch (code) {
    case Code::cannotProvisionServiceAccount:
      return "The well-known service account " + quoted + " cannot be provisioned.";
    case Code::couldNotCreateLocalUser:
      return "The user account " + quoted + " could not be created.";
    case Code::couldNotCreateLocalGroup:
      return "The group account " + quoted + " could not be created.";
    case Code::userAccountNotFound:
      return "No user account with relative ID " + std::to_string(relativeId) + " was found.";
    case Code::groupAccountNotFound:
      return "No group account with relative ID " + std::to_string(relativeId) + " was found.";
    case Code::missingAgentCertificate:
      return "The agent certificate or private key is missing.";
    case Code::userListUnreadable:
      return "The local user accounts could not be read, so the members of group " + quoted +
             " were left as they are.";
    // Here `name` already holds a whole description, put there by other(), so it goes out without
    // quotes or added words.
    case Code::other:
      return name;
  }
  // Reached when `code` holds a value outside the enumerators, since each case above returns.
  return name;
}

}  // namespace zv::localsecurity
