// Starts a program under ptrace and kills it (SIGKILL) at a point of its work, for the tests
// that show what a kill -9 leaves behind; the program itself carries no hook. Arguments:
//   <point> <what> <n> -- <program> [<argument>...]
// where <point> is one of
//   exec          the nth run of the program <what> (an account tool the traced program starts)
//                 has just been started: it is killed as well, before its first instruction
//   exit          the nth run of <what> has done its work and is exiting: only the traced
//                 program is killed, before it can see the tool's result
//   rename        the traced program is about to move a file into the folder <what> for the nth
//                 time (the move is not made)
//   renamed       it has just done so for the nth time
//   unlink        it is about to remove a file of the folder <what> for the nth time (the file
//                 stays)
//   write         it is about to write for the nth time into a file of the folder <what> (the
//                 write is not made)
// Prints "killed: <what happened>" and exits 0 once it killed; prints why and exits 1 when the
// program ended first, 2 on bad arguments. Every process it traces dies when it ends.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

enum class Point { exec, exit, rename, renamed, unlink, write };

struct Target {
  Point point;
  std::string what;
  int n = 0;
};

std::optional<Target> targetFrom(int argc, char** argv) {
  if (argc < 6 || std::string(argv[4]) != "--") return std::nullopt;
  static const std::map<std::string, Point> points{
      {"exec", Point::exec},       {"exit", Point::exit},     {"rename", Point::rename},
      {"renamed", Point::renamed}, {"unlink", Point::unlink}, {"write", Point::write}};
  const auto point = points.find(argv[1]);
  int n = 0;
  const std::string_view count(argv[3]);
  if (point == points.end() ||
      std::from_chars(count.data(), count.data() + count.size(), n).ec != std::errc() || n < 1)
    return std::nullopt;
  return Target{point->second, argv[2], n};
}

std::string programOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

pid_t threadGroupOf(pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Tgid:")) return std::stoi(line.substr(5));
  return -1;
}

// A NUL-terminated string of the tracee, read a piece at a time so no page past its end is
// touched.
std::string stringAt(pid_t tid, std::uint64_t address) {
  std::string text;
  char piece[256];
  while (text.size() < 4096) {
    const iovec local{piece, sizeof piece};
    const iovec remote{reinterpret_cast<void*>(address + text.size()),
                       sizeof piece - (address + text.size()) % sizeof piece};
    const auto got = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    const std::string_view read(piece, static_cast<std::size_t>(got));
    const auto end = read.find('\0');
    text.append(read.substr(0, end));
    if (end != std::string_view::npos) break;
  }
  return text;
}

// A path argument of the tracee as a whole path: a relative one is taken from the folder its
// descriptor argument names (a writer that walks its folders by descriptor) or its working folder.
std::string pathAt(pid_t tid, std::uint64_t folder, std::uint64_t address) {
  const std::filesystem::path path = stringAt(tid, address);
  if (path.is_absolute()) return path.string();
  const auto proc = "/proc/" + std::to_string(tid) + "/";
  const auto descriptor = static_cast<int>(folder);
  std::error_code error;
  const auto base = std::filesystem::read_symlink(
      descriptor == AT_FDCWD ? proc + "cwd" : proc + "fd/" + std::to_string(descriptor), error);
  return error ? path.string() : (base / path).string();
}

// The destination of a move or link about to be made, or nothing for another call.
std::optional<std::string> destinationOf(pid_t tid, const __ptrace_syscall_info& info) {
  const auto& args = info.entry.args;
  switch (info.entry.nr) {
    case SYS_rename:
    case SYS_link:
      return pathAt(tid, static_cast<std::uint64_t>(AT_FDCWD), args[1]);
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat:
      return pathAt(tid, args[2], args[3]);
    default:
      return std::nullopt;
  }
}

// The file a write is about to go to, or nothing for another call.
std::optional<std::string> writtenFileOf(pid_t tid, const __ptrace_syscall_info& info) {
  switch (info.entry.nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2: {
      std::error_code error;
      const auto file = std::filesystem::read_symlink(
          "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(info.entry.args[0]), error);
      if (error) return std::nullopt;
      return file.string();
    }
    default:
      return std::nullopt;
  }
}

// The file a removal about to be made names, or nothing for another call.
std::optional<std::string> removedFileOf(pid_t tid, const __ptrace_syscall_info& info) {
  const auto& args = info.entry.args;
  switch (info.entry.nr) {
    case SYS_unlink:
      return pathAt(tid, static_cast<std::uint64_t>(AT_FDCWD), args[0]);
    case SYS_unlinkat:
      return pathAt(tid, args[0], args[1]);
    default:
      return std::nullopt;
  }
}

class Tracer {
 public:
  Tracer(Target target, pid_t program) : target_(std::move(target)), program_(program) {}

  // From the program's first stop, before its exec.
  int run() {
    known_.insert(program_);
    resume(program_, 0);
    for (;;) {
      int status = 0;
      const pid_t tid = ::waitpid(-1, &status, __WALL);
      if (tid < 0) {
        if (errno == EINTR) continue;
        return ended("every traced process is gone");
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        if (tid == program_) return ended("the program ended before the point");
        continue;
      }
      if (!WIFSTOPPED(status)) continue;
      if (auto done = stopped(tid, status)) return *done;
    }
  }

 private:
  std::optional<int> stopped(pid_t tid, int status) {
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (event == PTRACE_EVENT_EXEC) {
      const auto program = programOf(tid);
      programs_[tid] = program;
      if (target_.point == Point::exec && program == target_.what && ++seen_ == target_.n) {
        ::kill(tid, SIGKILL);
        return killed("run " + std::to_string(seen_) + " of " + program + " was just started");
      }
    } else if (event == PTRACE_EVENT_EXIT) {
      const auto program = programs_.find(tid);
      if (target_.point == Point::exit && program != programs_.end() &&
          program->second == target_.what && ++seen_ == target_.n) {
        unsigned long exitStatus = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &exitStatus);
        return killed("run " + std::to_string(seen_) + " of " + target_.what +
                      " ended with wait status " + std::to_string(exitStatus));
      }
    } else if (signal == (SIGTRAP | 0x80)) {
      if (auto done = syscallStop(tid)) return done;
    } else if (event == 0 && signal == SIGSTOP && known_.insert(tid).second) {
      // The first stop of a process or thread that just joined the trace.
    } else if (event == 0) {
      return resume(tid, signal);
    }
    return resume(tid, 0);
  }

  std::optional<int> syscallStop(pid_t tid) {
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0) return std::nullopt;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && target_.point == Point::write) {
      const auto file = writtenFileOf(tid, info);
      if (file && isInFolder(*file) && ++seen_ == target_.n)
        return killed("the program was about to write into " + *file);
    } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY && target_.point == Point::unlink) {
      const auto removed = removedFileOf(tid, info);
      if (removed && isInFolder(*removed) && ++seen_ == target_.n)
        return killed("the program was about to remove " + *removed);
    } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      const auto destination = destinationOf(tid, info);
      if (!destination || !isInFolder(*destination)) return std::nullopt;
      if (target_.point == Point::rename && ++seen_ == target_.n)
        return killed("the program was about to move " + *destination + " into place");
      if (target_.point == Point::renamed) moving_[tid] = *destination;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      const auto moving = moving_.find(tid);
      if (moving == moving_.end()) return std::nullopt;
      const auto destination = moving->second;
      moving_.erase(moving);
      if (!info.exit.is_error && ++seen_ == target_.n)
        return killed("the program has just moved " + destination + " into place");
    }
    return std::nullopt;
  }

  // Only the traced program's own threads stop at system calls, and only where a point needs it.
  std::optional<int> resume(pid_t tid, int signal) {
    auto group = groups_.find(tid);
    if (group == groups_.end()) group = groups_.emplace(tid, threadGroupOf(tid)).first;
    const bool calls = (target_.point == Point::rename || target_.point == Point::renamed ||
                        target_.point == Point::unlink || target_.point == Point::write) &&
                       group->second == program_;
    ::ptrace(calls ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(signal)));
    return std::nullopt;
  }

  int killed(const std::string& what) {
    ::kill(program_, SIGKILL);
    std::cout << "killed: " << what << std::endl;
    return 0;
  }

  int ended(const std::string& why) {
    std::cout << "not killed: " << why << std::endl;
    return 1;
  }

  bool isInFolder(const std::string& destination) const {
    std::error_code error;
    return std::filesystem::weakly_canonical(std::filesystem::path(destination).parent_path(),
                                             error) == folder_;
  }

  Target target_;
  pid_t program_;
  std::filesystem::path folder_ = [this] {
    std::error_code error;
    return std::filesystem::weakly_canonical(target_.what, error);
  }();
  int seen_ = 0;
  std::set<pid_t> known_;
  std::map<pid_t, std::string> programs_;
  std::map<pid_t, pid_t> groups_;
  std::map<pid_t, std::string> moving_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto target = targetFrom(argc, argv);
  if (!target) {
    std::cerr << "usage: " << argv[0]
              << " exec|exit|rename|renamed|unlink|write <what> <n> -- <program>...\n";
    return 2;
  }
  const pid_t program = ::fork();
  if (program < 0) return 1;
  if (program == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execv(argv[5], argv + 5);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(program, &status, 0) != program || !WIFSTOPPED(status)) return 1;
  const long options = PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                       PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                       PTRACE_O_TRACESYSGOOD;
  if (::ptrace(PTRACE_SETOPTIONS, program, nullptr, reinterpret_cast<void*>(options)) != 0) {
    std::perror("ptrace");
    return 1;
  }
  return Tracer(*target, program).run();
}
