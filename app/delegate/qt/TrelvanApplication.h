#pragma once

namespace trelvan {

// The application mode: the Qt application around the service graph that
// TrelvanServices::start() builds, until it is told to stop. The arguments that are no
// options name installer packages to open. Answers the process's exit status.
int runTrelvanApplication(int argc, char** argv);

// The program's log: its user's log folder, and standard error where that has no home.
void setUpTrelvanLog();

}  // namespace trelvan
