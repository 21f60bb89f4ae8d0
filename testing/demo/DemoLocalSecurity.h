#pragma once

#include <string>

namespace demo {

// Starts the local security daemon, asks it for the inventory of the root's accounts (as the
// core daemon's tasks do), shows the users, groups and memberships of the signed event it
// spooled and its log, and stops it.
int showLocalSecurityInventory(const std::string& program);

// Whether the local security daemon answers its version within ten seconds (printed).
bool waitForLocalSecurity();

}  // namespace demo
