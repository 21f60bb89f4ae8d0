#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignError.h"
#include "platform/codesign/ExecutableMapping.h"
#include "platform/codesign/PeerCredentials.h"

namespace platform {

// The file a running program was started from, as the kernel holds it open.
struct ProgramFile {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

// The groups a process runs with now, from its status.
struct ProcessGroups {
  gid_t real = 0;
  gid_t effective = 0;
  gid_t saved = 0;
};

// A running program as the caller check sees it: who runs it, which file it runs, what code it
// has loaded, and whether something else could be steering it. It stands in for a code object.
class CodeObject {
 public:
  // The program behind a connection's peer. Fails when the peer is gone, when its pid was
  // reused while it was being read, or when its executable cannot be read.
  static std::expected<CodeObject, CodeSignError> forPeer(const PeerCredentials& peer);
  // The same without the loaded code, which costs the most to read (the whole memory map), for
  // a check that judges the program first (CodeRequirement::checkPeer).
  static std::expected<CodeObject, CodeSignError> programOf(const PeerCredentials& peer);
  // Adds the loaded code to an object read without it; fails as forPeer() does, and when the
  // process started another program meanwhile.
  std::expected<void, CodeSignError> readLoadedCode();
  // The running process itself.
  static std::expected<CodeObject, CodeSignError> forSelf();

  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The executable's path as the kernel names it; empty when hidden.
  const std::filesystem::path& executable() const { return executable_; }
  const std::optional<ProgramFile>& programFile() const { return programFile_; }
  // The short process name ("comm").
  const std::string& processName() const { return processName_; }
  // The tracer of the first traced thread found, any thread of the process; 0 when none is.
  pid_t tracerPid() const { return tracerPid_; }
  // That thread.
  pid_t tracedThread() const { return tracedThread_; }
  const std::optional<ProcessGroups>& groups() const { return groups_; }
  // Loader variables found in the process's environment (LD_PRELOAD and the like). The process
  // can rewrite its environment, so this is only a first, cheap refusal.
  const std::vector<std::string>& loaderVariables() const { return loaderVariables_; }
  // A set-id program (or one that gained capabilities) runs in secure-execution mode, in which
  // the loader ignores those variables.
  bool secureExecution() const { return secureExecution_; }
  // Every region of the process's memory that may run as code, with the facts of its file.
  const std::vector<ExecutableMapping>& executableMappings() const { return executableMappings_; }
  // Whether those regions were read (or are hidden with the executable).
  bool loadedCodeRead() const { return loadedCodeRead_; }
  // A root process hides its executable, environment and memory map from non-root readers; its
  // uid is then all that can be known of it. So does a program that runs set-group-id to the
  // group this process runs set-group-id to, for this process's user (sharesProtection()).
  bool executableHidden() const { return executableHidden_; }
  // The peer runs as this process's user with this process's set-group-id group, which only a
  // set-group-id exec gives: the kernel keeps the user out of it as it keeps the user out of
  // this process, and keeps this process out of it as well.
  bool sharesProtection() const { return sharesProtection_; }

 private:
  pid_t pid_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::filesystem::path executable_;
  std::optional<ProgramFile> programFile_;
  std::string processName_;
  pid_t tracerPid_ = 0;
  pid_t tracedThread_ = 0;
  std::optional<ProcessGroups> groups_;
  std::vector<std::string> loaderVariables_;
  bool secureExecution_ = false;
  std::vector<ExecutableMapping> executableMappings_;
  bool loadedCodeRead_ = false;
  bool executableHidden_ = false;
  bool sharesProtection_ = false;
  // Who was read, to tell later that the same process is still there.
  PeerCredentials peer_;
  unsigned long long startTime_ = 0;

  friend class CodeObjectReader;
};

// Root agent programs make themselves non-dumpable, so that other users can neither trace them
// nor read their memory. The agent's programs that run as users are protected from their user by
// the kernel from their exec on (they are installed set-group-id to a group of the agent's own),
// not by a line of their own, which would come too late.
void protectAgentProcess();

}  // namespace platform
