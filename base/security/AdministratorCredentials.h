#pragma once

#include <string>

namespace zv {

// Whether the account belongs to the administrators group (its primary group counts), as the
// local directory knows it: what makes credentials that passed the credential check an
// administrator's.
bool isAdministratorAccount(const std::string& user);

}  // namespace zv
