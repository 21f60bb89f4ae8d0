#pragma once

namespace platform {

// An agent program that runs as a user is set-group-id to a group of the agent's own, which
// keeps the user out of it; a program it starts (the user's browser, a page, a program let
// through after an approval) is the user's and gets the user's own group back before it runs.
// For the child between fork and exec: async-signal-safe, and false when the group could not be
// given up, in which case the child must not run the program.
bool dropProgramGroup();

}  // namespace platform
