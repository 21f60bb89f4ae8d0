#pragma once

#include <cstdint>

namespace qel {

// Process ids that the agent gives records it makes itself, for processes that do not exist
// (yet). Linux process ids stay below 2^22 (the kernel's largest pid_max), so these all lie
// above it and a real process can never pass for one. Every component that makes or routes
// such a record uses these constants.
inline constexpr std::int32_t kRealProcessIdLimit = 1 << 22;

// The parent of a synthetic launch (the system's launcher, as the Safari extension sweep's
// records present it), and nothing else.
inline constexpr std::int32_t kSyntheticParentProcessId = kRealProcessIdLimit + 1;
// A synthetic process (a launch the agent evaluates although nothing runs it).
inline constexpr std::int32_t kSyntheticProcessId = kRealProcessIdLimit + 2;
// The parent of the installer-package requests that the agent makes itself (the install
// helper, the Installer, the command-line installer): the same id as a synthetic process, as
// the stored events and decision buffers of those requests carry it. Their events get the
// install-helper operation, and answers to buffers with this parent go to the installer-open
// client. Its parent record (the helper or installer program) is kept under this id, apart
// from the sweep's launcher.
inline constexpr std::int32_t kInstallRequestParentProcessId = kSyntheticProcessId;
// A command that the sudo plug-in asks about before it runs is described with sudo's own pid
// plus this offset; records from it up to the next 2^22 are future sudo subprocesses.
inline constexpr std::int32_t kSudoSubprocessPidOffset = 1 << 23;

inline constexpr std::int32_t sudoSubprocessPid(std::int32_t sudoPid) {
  return kSudoSubprocessPidOffset + sudoPid;
}
inline constexpr bool isSudoSubprocessPid(std::int32_t pid) {
  return pid > kSudoSubprocessPidOffset && pid < kSudoSubprocessPidOffset + kRealProcessIdLimit;
}
// Every id a real process can never have, which therefore has no /proc entry.
inline constexpr bool isSyntheticProcessId(std::int32_t pid) { return pid >= kRealProcessIdLimit; }

}  // namespace qel
