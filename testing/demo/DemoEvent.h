#pragma once

namespace demo {

// Spools one signed inventory event inside the system root, as a daemon's event transport
// does, with the agent certificate set found there; checks the spooled file with the xmlsec1
// command and prints its name.
int spoolSampleEvent();

}  // namespace demo
