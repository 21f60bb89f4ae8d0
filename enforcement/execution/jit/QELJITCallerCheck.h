#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/directory/Directory.h"

namespace qel {

// Whether a control caller may have administrator rights granted to that user for that
// process: root may ask for anyone; any other caller only for its own account (by the uid the
// connection saw) and its own process. A user that cannot be found is refused.
bool callerMayRequestJITAccess(uid_t callerUid, pid_t callerPid, const std::string& user,
                               std::int32_t pid, platform::DirectoryNode* node);

}  // namespace qel
