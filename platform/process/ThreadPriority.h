#pragma once

#include <expected>
#include <string>

namespace platform {

// The niceness of work done at user-interactive quality of service, the highest class: what
// someone waits on right now. Every launch on the machine waits for the threads that decide it,
// so they take the highest niceness and run ahead of every ordinary process; still a niceness,
// never a realtime class that could starve the rest.
inline constexpr int kUserInteractiveNiceness = -20;

// Runs the calling thread (only it: Linux keeps a niceness per thread, and threads it starts
// later inherit it) at user-interactive quality of service. Fails with the reason where the
// process may not raise its priority that far: neither CAP_SYS_NICE nor an RLIMIT_NICE of at
// least 20 - kUserInteractiveNiceness.
std::expected<void, std::string> runCurrentThreadAtUserInteractivePriority();

// The same for a thread of a pool doing such work, called before each task: only its first
// call asks, and a refusal leaves the thread as it is.
void keepCurrentThreadAtUserInteractivePriority();

}  // namespace platform
