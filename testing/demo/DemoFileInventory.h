#pragma once

#include <string>

namespace demo {

// Starts the file inventory daemon, asks it once to scan a folder (as the core daemon's file
// scan task does) against the file specification "every file" and the reporting specification
// "shell scripts", waits for its signed report in the spool, shows its log and the database's
// rows, and stops it.
int showFileInventory(const std::string& program, const std::string& folder);

}  // namespace demo
