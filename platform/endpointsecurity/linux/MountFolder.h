#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/io/UniqueFd.h"

namespace platform::es {

// Opens the folder a mount shows at `point` (absolute), as process `seenBy` sees it, whose root
// is open at `root` (0 and AT_FDCWD: this process), to decode file handles through it or mark
// its file system. It is looked up without following links and without asking any file system
// a process or a network answers (a user's FUSE server would keep it waiting as long as it
// likes): through what the kernel holds in memory (a mount point and the folders above it
// always are), or, when that cannot be done at the moment (something was mounted meanwhile, or
// sysfs, which keeps no lookup in memory, is on the way), one folder at a time, each only once
// the mount table shows what file system it lies on. What it found is shown to `isWanted` (a
// descriptor through which no file system has been asked anything yet, fit only for statx with
// AT_STATX_DONT_SYNC) before the folder is opened. Invalid when it cannot be reached or is not
// wanted.
UniqueFd openMountFolder(int root, pid_t seenBy, const std::string& point,
                         const std::function<bool(int found)>& isWanted);

// Whether the file open at `fd` lies on the file system of device `device`, asked without
// reaching that file system (see openMountFolder).
bool liesOnDevice(int fd, dev_t device);

}  // namespace platform::es
