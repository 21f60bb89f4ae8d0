#include "platform/codesign/CodeObject.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

constexpr std::array<std::string_view, 3> kLoaderVariables = {"LD_PRELOAD", "LD_LIBRARY_PATH",
                                                              "LD_AUDIT"};

std::filesystem::path procPath(pid_t pid, std::string_view entry) {
  return std::filesystem::path("/proc") / std::to_string(pid) / entry;
}

std::optional<std::string> readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat) and its
// short name. The name sits in parentheses and may itself hold spaces and parentheses.
struct StatFacts {
  unsigned long long startTime = 0;
  std::string name;
};

std::optional<StatFacts> readStat(pid_t pid) {
  const auto text = readWhole(procPath(pid, "stat"));
  if (!text) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatFacts facts;
  facts.name = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::string field;
  // After the name come the state (field 3) and the fields up to the start time (field 22).
  for (int index = 3; index <= 22 && rest >> field; ++index) {
    if (index == 22) facts.startTime = std::stoull(field);
  }
  if (facts.startTime == 0) return std::nullopt;
  return facts;
}

std::optional<pid_t> readTracerPid(pid_t pid) {
  std::ifstream in(procPath(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(10)));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> readLoaderVariables(pid_t pid) {
  const auto environment = readWhole(procPath(pid, "environ"));
  if (!environment) return std::nullopt;
  std::vector<std::string> found;
  std::istringstream entries(*environment);
  std::string entry;
  while (std::getline(entries, entry, '\0')) {
    for (const auto name : kLoaderVariables) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=')
        found.emplace_back(name);
    }
  }
  return found;
}

// Called through syscall(2): the C library's declarations of these lack C linkage here.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfdIsAlive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

CodeSignError gone(pid_t pid) {
  return makeCodeSignError(CodeSignError::Code::processGone,
                           fmt::format("Process {} is gone or its pid was reused.", pid));
}

bool stillTheSameProcess(const PeerCredentials& peer, unsigned long long startTime) {
  if (peer.pidfd) return pidfdIsAlive(peer.pidfd->get());
  const auto again = readStat(peer.pid);
  return again && again->startTime == startTime;
}

}  // namespace

class CodeObjectReader {
 public:
  static std::expected<CodeObject, CodeSignError> read(const PeerCredentials& peer) {
    const auto before = readStat(peer.pid);
    if (!before) return std::unexpected(gone(peer.pid));
    CodeObject code;
    code.pid_ = peer.pid;
    code.uid_ = peer.uid;
    code.gid_ = peer.gid;
    code.processName_ = before->name;
    if (auto status = readExecutable(peer, code); !status) return std::unexpected(status.error());
    const auto tracer = readTracerPid(peer.pid);
    if (!tracer) return std::unexpected(gone(peer.pid));
    code.tracerPid_ = *tracer;
    if (!code.executableHidden_) {
      auto variables = readLoaderVariables(peer.pid);
      if (!variables) return std::unexpected(unreadable(peer.pid, "environ", errno));
      code.loaderVariables_ = std::move(*variables);
    }
    // Everything above must have been read from the peer itself, not from a process that took
    // over its pid after it exited.
    if (!stillTheSameProcess(peer, before->startTime)) return std::unexpected(gone(peer.pid));
    return code;
  }

 private:
  static CodeSignError unreadable(pid_t pid, std::string_view what, int error) {
    return makeCodeSignError(
        CodeSignError::Code::executableUnreadable,
        fmt::format("The {} of process {} cannot be read: {}", what, pid, std::strerror(error)));
  }

  static std::expected<void, CodeSignError> readExecutable(const PeerCredentials& peer,
                                                           CodeObject& code) {
    const auto exe = procPath(peer.pid, "exe");
    std::error_code error;
    auto target = std::filesystem::read_symlink(exe, error);
    struct stat info {};
    if (error || ::stat(exe.c_str(), &info) != 0) {
      const int cause = error ? error.value() : errno;
      if (cause == ENOENT || cause == ESRCH) return std::unexpected(gone(peer.pid));
      if ((cause == EACCES || cause == EPERM) && peer.uid == 0 && ::geteuid() != 0) {
        code.executableHidden_ = true;
        return {};
      }
      return std::unexpected(unreadable(peer.pid, "executable", cause));
    }
    code.executable_ = std::move(target);
    code.programFile_ = ProgramFile{info.st_dev, info.st_ino, info.st_uid, info.st_mode};
    return {};
  }
};

std::expected<CodeObject, CodeSignError> CodeObject::forPeer(const PeerCredentials& peer) {
  return CodeObjectReader::read(peer);
}

std::expected<CodeObject, CodeSignError> CodeObject::forSelf() {
  PeerCredentials self{::getpid(), ::geteuid(), ::getegid(), nullptr};
  const int pidfd = openPidfd(self.pid);
  if (pidfd >= 0) self.pidfd = std::make_shared<UniqueFd>(pidfd);
  return CodeObjectReader::read(self);
}

void protectAgentProcess() {
  if (::geteuid() == 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace platform
