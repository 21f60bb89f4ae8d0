#pragma once

namespace trelvan {

// The application mode: the Qt application with the delegate, the notification manager, the
// message windows, the desktop notifications and the status item, until it is told to stop.
// Answers the process's exit status.
int runTrelvanApplication(int argc, char** argv);

// The program's log: its user's log folder, and standard error where that has no home.
void setUpTrelvanLog();

}  // namespace trelvan
