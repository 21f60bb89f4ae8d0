#pragma once

#include <sys/types.h>

#include <string>

#include "platform/system/ConsoleUser.h"

namespace platform {

// The console user with that uid, named from the account database; nobody when the account is
// unknown.
ConsoleUser consoleUserForUid(uid_t uid);
// The console user with that name, with its ids from the account database; nobody when the
// account is unknown.
ConsoleUser consoleUserForName(const std::string& name);

}  // namespace platform
