#include "platform/codesign/CodeObject.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/codesign/linux/ProcText.h"
#include "platform/process/ProcStat.h"

namespace platform {
namespace {

std::filesystem::path procPath(pid_t pid, std::string_view entry) {
  return std::filesystem::path("/proc") / std::to_string(pid) / entry;
}

std::optional<proc_text::StatFacts> readStat(pid_t pid) {
  const auto text = readProcEntry(pid, "stat");
  if (!text) return std::nullopt;
  return proc_text::parseStat(*text);
}

// Called through syscall(2): the C library's declarations of these lack C linkage here.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfdIsAlive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

CodeSignError gone(pid_t pid) {
  return makeCodeSignError(CodeSignError::Code::processGone,
                           fmt::format("Process {} is gone or its pid was reused.", pid));
}

CodeSignError unreadable(pid_t pid, std::string_view what, int error) {
  if (error == ENOENT || error == ESRCH) return gone(pid);
  return makeCodeSignError(
      CodeSignError::Code::executableUnreadable,
      fmt::format("The {} of process {} cannot be read: {}", what, pid, std::strerror(error)));
}

bool stillTheSameProcess(const PeerCredentials& peer, unsigned long long startTime) {
  if (peer.pidfd) return pidfdIsAlive(peer.pidfd->get());
  const auto again = readStat(peer.pid);
  return again && again->startTime == startTime;
}

// Who may change a mapped file. The file is read through the process's own view of the mapping
// where this process may (CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE), which is exact whatever the
// path says; otherwise through the path, which must then still name the mapped file. A file
// removed or replaced since it was mapped is only to be had through that view.
std::optional<ExecutableMapping::FileFacts> readFileFacts(pid_t pid,
                                                          const ExecutableMapping& mapping) {
  const std::filesystem::path path(mapping.path);
  struct stat atPath {};
  const bool pathOk = ::lstat(path.c_str(), &atPath) == 0 && S_ISREG(atPath.st_mode);
  struct stat mapped {};
  ExecutableMapping::FileFacts facts;
  if (::stat(procPath(pid, "map_files").append(mapping.range).c_str(), &mapped) == 0) {
    // The range may have been unmapped and mapped anew since the memory map was read.
    if (mapping.deleted && mapped.st_ino != mapping.inode) return std::nullopt;
    facts.samePathAndFile =
        pathOk && atPath.st_dev == mapped.st_dev && atPath.st_ino == mapped.st_ino;
  } else if (pathOk && !mapping.deleted) {
    mapped = atPath;
    facts.samePathAndFile = atPath.st_ino == mapping.inode &&
                            major(atPath.st_dev) == mapping.deviceMajor &&
                            minor(atPath.st_dev) == mapping.deviceMinor;
  } else {
    return std::nullopt;
  }
  facts.owner = mapped.st_uid;
  facts.mode = mapped.st_mode;
  struct stat folder {};
  if (::stat(path.parent_path().c_str(), &folder) != 0) return std::nullopt;
  facts.folderOwner = folder.st_uid;
  facts.folderMode = folder.st_mode;
  return facts;
}

}  // namespace

class CodeObjectReader {
 public:
  // Everything but the memory map when `withLoadedCode` is false: a few small files and links,
  // where the memory map of a process can run to tens of megabytes.
  static std::expected<CodeObject, CodeSignError> read(const PeerCredentials& peer,
                                                       bool withLoadedCode) {
    const auto before = readStat(peer.pid);
    if (!before) return std::unexpected(gone(peer.pid));
    CodeObject code;
    code.peer_ = peer;
    code.startTime_ = before->startTime;
    code.pid_ = peer.pid;
    code.uid_ = peer.uid;
    code.gid_ = peer.gid;
    code.processName_ = before->name;
    if (auto status = readExecutable(peer, code); !status) return std::unexpected(status.error());
    const auto status = readProcEntry(peer.pid, "status");
    const auto groups = status ? proc_text::parseGroupIds(*status) : std::nullopt;
    if (!groups) return std::unexpected(gone(peer.pid));
    code.groups_ = ProcessGroups{groups->real, groups->effective, groups->saved};
    if (auto traced = readTracers(peer.pid, code); !traced) return std::unexpected(traced.error());
    code.loadedCodeRead_ = code.executableHidden_;
    if (!code.executableHidden_) {
      if (auto loader = readLoaderFacts(peer.pid, code); !loader)
        return std::unexpected(loader.error());
      if (withLoadedCode) {
        if (auto loaded = readMappings(peer.pid, code); !loaded)
          return std::unexpected(loaded.error());
      }
    }
    // Everything above must have been read from the peer itself, not from a process that took
    // over its pid after it exited.
    if (!stillTheSameProcess(peer, before->startTime)) return std::unexpected(gone(peer.pid));
    return code;
  }

  static std::expected<void, CodeSignError> readLoadedCode(CodeObject& code) {
    if (code.loadedCodeRead_) return {};
    if (auto loaded = readMappings(code.pid_, code); !loaded) return loaded;
    // The same program as before, in the same process: an exec in between would make the
    // memory map another program's.
    struct stat info {};
    const bool sameProgram =
        code.programFile_ && ::stat(procPath(code.pid_, "exe").c_str(), &info) == 0 &&
        info.st_dev == code.programFile_->device && info.st_ino == code.programFile_->inode;
    if (!sameProgram || !stillTheSameProcess(code.peer_, code.startTime_))
      return std::unexpected(gone(code.pid_));
    return {};
  }

 private:
  // Any thread may be traced, not only the first one, whose status speaks for none of the
  // others: the first traced thread found and its tracer.
  static std::expected<void, CodeSignError> readTracers(pid_t pid, CodeObject& code) {
    std::error_code error;
    std::filesystem::directory_iterator threads(procPath(pid, "task"), error);
    for (; !error && threads != std::filesystem::directory_iterator(); threads.increment(error)) {
      const auto thread = threads->path().filename().string();
      // A thread that ended meanwhile traces nothing: its status reads as an error, not as text.
      const auto status = readProcEntry(pid, "task/" + thread + "/status");
      if (!status) continue;
      const auto tracer = proc_text::parseTracerPid(*status);
      if (!tracer) return std::unexpected(unreadable(pid, "thread status", EINVAL));
      if (*tracer == 0) continue;
      code.tracerPid_ = *tracer;
      code.tracedThread_ = static_cast<pid_t>(std::stol(thread));
      return {};
    }
    if (error) return std::unexpected(unreadable(pid, "threads", error.value()));
    return {};
  }

  static std::expected<void, CodeSignError> readExecutable(const PeerCredentials& peer,
                                                           CodeObject& code) {
    const auto exe = procPath(peer.pid, "exe");
    std::error_code error;
    auto target = std::filesystem::read_symlink(exe, error);
    struct stat info {};
    if (error || ::stat(exe.c_str(), &info) != 0) {
      const int cause = error ? error.value() : errno;
      const bool denied = (cause == EACCES || cause == EPERM) && ::geteuid() != 0;
      if (denied && peer.uid == 0) {
        code.executableHidden_ = true;
        return {};
      }
      if (denied && peer.uid == ::geteuid() && ::getegid() != ::getgid() &&
          peer.gid == ::getegid()) {
        code.executableHidden_ = true;
        code.sharesProtection_ = true;
        return {};
      }
      return std::unexpected(unreadable(peer.pid, "executable", cause));
    }
    code.executable_ = std::move(target);
    code.programFile_ =
        ProgramFile{info.st_dev, info.st_ino, info.st_uid, info.st_gid, info.st_mode};
    return {};
  }

  // The environment's loader variables and the secure-execution mark.
  static std::expected<void, CodeSignError> readLoaderFacts(pid_t pid, CodeObject& code) {
    const auto environment = readProcEntry(pid, "environ");
    const auto auxv = environment ? readProcEntry(pid, "auxv") : std::nullopt;
    if (environment && auxv) {
      code.loaderVariables_ = proc_text::parseLoaderVariables(*environment);
      code.secureExecution_ = proc_text::parseSecureExecution(*auxv).value_or(false);
      return {};
    }
    const int error = errno;
    // A set-id process's own entries are root's (it is not dumpable), and only root may read
    // these two: the process knows both of itself.
    if (pid == ::getpid() && (error == EACCES || error == EPERM)) {
      std::string entries;
      for (char** entry = ::environ; *entry; ++entry) entries.append(*entry).push_back('\0');
      code.loaderVariables_ = proc_text::parseLoaderVariables(entries);
      code.secureExecution_ = ::getauxval(AT_SECURE) != 0;
      return {};
    }
    return std::unexpected(
        unreadable(pid, environment ? "auxiliary vector" : "environment", error));
  }

  // The executable regions with the facts of their files.
  static std::expected<void, CodeSignError> readMappings(pid_t pid, CodeObject& code) {
    const auto smaps = readProcEntry(pid, "smaps");
    if (!smaps) return std::unexpected(unreadable(pid, "memory map", errno));
    auto mappings = proc_text::parseExecutableMappings(*smaps);
    if (!mappings)
      return std::unexpected(makeCodeSignError(
          CodeSignError::Code::executableUnreadable,
          fmt::format("The memory map of process {} cannot be read: {}", pid, mappings.error())));
    // A file mapped in several places is looked at once.
    std::map<std::pair<std::string, ino_t>, std::optional<ExecutableMapping::FileFacts>> seen;
    for (auto& mapping : *mappings) {
      if (mapping.source != ExecutableMapping::Source::file) continue;
      const auto key = std::pair{mapping.path, mapping.inode};
      auto found = seen.find(key);
      if (found == seen.end()) found = seen.emplace(key, readFileFacts(pid, mapping)).first;
      mapping.file = found->second;
    }
    code.executableMappings_ = std::move(*mappings);
    code.loadedCodeRead_ = true;
    return {};
  }
};

std::expected<CodeObject, CodeSignError> CodeObject::forPeer(const PeerCredentials& peer) {
  return CodeObjectReader::read(peer, true);
}

std::expected<CodeObject, CodeSignError> CodeObject::programOf(const PeerCredentials& peer) {
  return CodeObjectReader::read(peer, false);
}

std::expected<void, CodeSignError> CodeObject::readLoadedCode() {
  return CodeObjectReader::readLoadedCode(*this);
}

std::expected<CodeObject, CodeSignError> CodeObject::forSelf() {
  PeerCredentials self{.pid = ::getpid(), .uid = ::geteuid(), .gid = ::getegid()};
  const int pidfd = openPidfd(self.pid);
  if (pidfd >= 0) self.pidfd = std::make_shared<UniqueFd>(pidfd);
  return CodeObjectReader::read(self, true);
}

void protectAgentProcess() {
  if (::geteuid() == 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace platform
