#pragma once

#include <string>

namespace demo {

// Writes action and justification rows into the event database as the enforcement service
// does, starts the event processing daemon, asks it once to process them (as the core daemon
// does every few minutes), shows its log and what it spooled, and stops it.
int showEventProcessor(const std::string& program);

}  // namespace demo
