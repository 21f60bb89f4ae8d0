// zveventuploaderd: one pass over the event spool, started whenever events are waiting.
#include "base/config/settings/AgentConfiguration.h"
#include "eventuploader/EventUploaderDaemon.h"

int main() { return zv::EventUploaderDaemon::run(zv::AgentConfiguration::shared()); }
