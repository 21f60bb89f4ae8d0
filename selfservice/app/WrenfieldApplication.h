#pragma once

namespace wrenfield::shell {

// Runs the application with its window until the user quits; answers the exit status.
int runWrenfield(int argc, char** argv);

}  // namespace wrenfield::shell
