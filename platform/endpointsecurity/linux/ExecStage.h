#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace platform::es {

// How far a thread waiting in an exec has come, as its kernel stack shows it: opening the
// program of a new exec (the file an execve named), or opening the loader that the program
// being started names (the ELF loader of the kernel opening its PT_INTERP, past every check of
// the exec's arguments). Only the kernel writes this, so a process cannot pass one for the
// other: after an exec of an allowed program has failed, the same process starting that
// program's loader directly opens it as a program. Running: the kernel shows no stack of a
// thread while it runs on a processor, as one does that has queued its exec's event and not yet
// gone to sleep for the answer.
enum class ExecStage { NotInExec, OpensProgram, OpensProgramLoader, SeveralExecs, Running };

// The stage shown by the text of one thread's /proc/<pid>/task/<tid>/stack.
ExecStage execStageOfStack(std::string_view stack);

// The stage of the one thread of `pid` inside an exec; SeveralExecs when more than one thread
// is (nobody can tell then which one an event is about); Running when none shows an exec and
// one runs. Nothing when the kernel shows no stacks (built without them, or this process may
// not read them).
std::optional<ExecStage> execStageOfProcess(pid_t pid);

// Whether this kernel shows this process the stacks of others.
bool kernelStacksReadable();

}  // namespace platform::es
