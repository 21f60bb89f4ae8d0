#pragma once

namespace platform {

// The service manager's stop (SIGTERM, or SIGINT in the foreground), taken by one waiting thread
// of a service instead of ending the process wherever it stands, so that the service can take
// its sockets down first. Caught from the moment catchTerminationSignals() runs; a signal that
// comes before anybody waits is kept for the first wait.
void catchTerminationSignals();

// Blocks until a stop signal came (catching them first when nobody did); its number.
int waitForTerminationSignal();

}  // namespace platform
