#pragma once

#include <sys/types.h>

#include <expected>
#include <span>

#include "platform/codesign/CodeSignError.h"
#include "platform/codesign/ExecutableMapping.h"

namespace platform {

// Whether a process runs only code that root alone can change, judged by what it has loaded
// rather than by what its environment says (a process can rewrite its own environment). Every
// executable region must be a file that root owns and nobody else may write, in a folder with
// the same property, neither deleted since it was loaded nor changed in memory. Executable
// memory that no file backs refuses the process (the agent's programs have no JIT), except the
// kernel's own system-call pages. A file removed or replaced since it was mapped (a package
// upgrade) is judged by the file mapped, which only root may read; where that could not be read,
// the process is refused with a line that says to restart the program.
std::expected<void, CodeSignError> checkLoadedCode(pid_t pid,
                                                   std::span<const ExecutableMapping> mappings);

}  // namespace platform
