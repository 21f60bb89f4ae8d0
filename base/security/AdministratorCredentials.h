#pragma once

#include <string>

#include "base/security/CredentialCheck.h"

namespace zv {

// Whether a name and password are an administrator's: the credential check grants them, then
// the account belongs to the administrators group (its primary group counts), as the local
// directory knows it. The group is looked up only for credentials that passed.
bool areAdministratorCredentials(CredentialCheck& check, const std::string& user,
                                 const std::string& password);

}  // namespace zv
