// What a hostile local user does to a launch while the agent decides it, one trick per command.
// Each ends in an exec of the program concerned: on success it becomes that program; when the
// exec is refused it exits 126, and 127 when the trick itself could not be set up.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

int failed(const char* step) {
  std::fprintf(stderr, "launch-tricks: %s: %s\n", step, std::strerror(errno));
  return 127;
}

// The exit status of a refused exec.
int refused(const char* what) {
  std::fprintf(stderr, "launch-tricks: exec of %s: %s\n", what, std::strerror(errno));
  return errno == EPERM || errno == EACCES ? 126 : 127;
}

int execAt(int fd) {
  char* argv[] = {const_cast<char*>("program"), nullptr};
  ::syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
  return refused("a descriptor");
}

int execPath(const std::string& path, std::vector<std::string> arguments = {}) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), environ);
  return refused(path.c_str());
}

// A mount namespace of this process's own, nothing of it seen outside.
bool privateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Writes a whole small text to a file (the /proc files of a new user namespace).
bool writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Becomes `uid` (and the group of the same number), without supplementary groups; still able
// to write its own /proc files (a change of ids makes a process undumpable).
bool becomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
         ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

// A user namespace of this (ordinary) user's own, root in it, with a mount namespace of its own
// whose mounts stay private: what `unshare -Urm` makes.
bool ownUserNamespace() {
  const auto uid = std::to_string(::getuid());
  const auto gid = std::to_string(::getgid());
  return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && writeText("/proc/self/setgroups", "deny") &&
         writeText("/proc/self/uid_map", "0 " + uid + " 1") &&
         writeText("/proc/self/gid_map", "0 " + gid + " 1") &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Whether `pid` waits in the kernel for an answer about a file it opens (its exec is held).
bool waitsForAnAnswer(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("fanotify") != std::string::npos;
}

// Starts `program` by its path in a child and, once the exec waits for its answer, moves
// `moved` (the file, or a folder above it) to `movedTo` (the same file system) and back,
// `attempts` times. The number of starts that ran.
int startThenMove(const std::string& program, const std::string& moved, const std::string& movedTo,
                  int attempts) {
  int ran = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const pid_t child = ::fork();
    if (child == 0) {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execve(program.c_str(), argv, environ);
      ::_exit(errno == EPERM || errno == EACCES ? 126 : 127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!waitsForAnAnswer(child) && std::chrono::steady_clock::now() < until) {
    }
    const bool renamed = ::rename(moved.c_str(), movedTo.c_str()) == 0;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ran;
    if (renamed && ::rename(movedTo.c_str(), moved.c_str()) != 0) return -1;
  }
  std::fprintf(stderr, "launch-tricks: %d of %d starts ran\n", ran, attempts);
  return ran;
}

// In each of `count` user namespaces of `uid`'s own, one after the other: `resident` is started
// (it stays, so the namespace is seen launching), then `mounts` mounts are made onto the
// subfolders "0", "1", ... of `folder`: binds of `folder`, or with `tmpfs` a new tmpfs each.
// Every namespace stays until all are made and, with `hold`, until a word is read from the FIFO
// `hold.go` once "made" is written to the FIFO `hold.ready`. The number of namespaces that
// could not be made as asked.
struct Hold {
  std::string ready;
  std::string go;
};
int mountStorm(uid_t uid, const std::string& resident, int count, int mounts,
               const std::string& folder, bool tmpfs, const Hold* hold) {
  if (!becomeUser(uid)) return failed("becoming the user");
  int release[2];
  if (::pipe2(release, O_CLOEXEC) != 0) return failed("pipe");
  std::vector<pid_t> children;
  int failures = 0;
  for (int space = 0; space < count; ++space) {
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return failed("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(release[1]);
      ::close(done[0]);
      if (!ownUserNamespace()) ::_exit(failed("namespace"));
      const pid_t stays = ::fork();
      if (stays == 0) {
        char* argv[] = {const_cast<char*>(resident.c_str()), const_cast<char*>("600"), nullptr};
        ::execve(resident.c_str(), argv, environ);
        ::_exit(127);
      }
      // The resident runs once its launch was answered (its name is then its program's); then
      // the mounts begin.
      const auto name = resident.substr(resident.rfind('/') + 1).substr(0, 15);
      for (;;) {
        std::ifstream comm("/proc/" + std::to_string(stays) + "/comm");
        std::string shown;
        if (std::getline(comm, shown) && shown == name) break;
        if (::waitpid(stays, nullptr, WNOHANG) == stays) ::_exit(failed("the resident"));
        ::usleep(1000);
      }
      int made = 0;
      for (; made < mounts; ++made) {
        const auto onto = folder + "/" + std::to_string(made);
        const int mounted = tmpfs
                                ? ::mount("tmpfs", onto.c_str(), "tmpfs", MS_NODEV, "size=64k")
                                : ::mount(folder.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr);
        if (mounted != 0) break;
      }
      if (made < mounts) failed(tmpfs ? "tmpfs mount" : "bind mount");
      if (::write(done[1], made == mounts ? "y" : "n", 1) != 1) ::_exit(1);
      char byte = 0;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::kill(stays, SIGKILL);
      ::waitpid(stays, nullptr, 0);
      ::_exit(0);
    }
    ::close(done[1]);
    char made = 'n';
    if (child < 0 || ::read(done[0], &made, 1) != 1 || made != 'y') ++failures;
    ::close(done[0]);
    if (child > 0) children.push_back(child);
  }
  if (hold) {
    std::ofstream(hold->ready) << "made" << std::endl;
    std::string word;
    std::ifstream(hold->go) >> word;
  }
  ::close(release[1]);
  for (const auto child : children) ::waitpid(child, nullptr, 0);
  return failures;
}

// As the user `uid`, starts the programs "0" to "<count - 1>" of `folder` all at once, each in a
// process of its own, and waits for them all. The number that ran (exited 0), at most 255.
int flood(uid_t uid, const std::string& folder, int count) {
  if (!becomeUser(uid)) return failed("becoming the user");
  // Each child waits until every one is made: however slowly a loaded machine forks, the
  // launches all come at once.
  int start[2];
  if (::pipe2(start, O_CLOEXEC) != 0) return failed("pipe");
  std::vector<pid_t> children;
  for (int index = 0; index < count; ++index) {
    const auto program = folder + "/" + std::to_string(index);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      char word;
      while (::read(start[0], &word, 1) < 0 && errno == EINTR) {
      }
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execve(program.c_str(), argv, environ);
      ::_exit(errno == EPERM || errno == EACCES ? 126 : 127);
    }
    if (child > 0) children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  int ran = 0;
  for (const auto child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      ++ran;
  }
  std::fprintf(stderr, "launch-tricks: %d of %d started ran\n", ran, count);
  return std::min(ran, 255);
}

bool copyFile(const std::string& from, const std::string& to) {
  // Only what the deep-folder trick needs: a program copied where no path can reach it.
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in && out && ::chmod(to.c_str(), 0755) == 0;
}

// `program` copied to `added` (a new file, changed just now), a file of `folder` renamed `count`
// times while nothing is launched or opened, then `added` started. Each move gives a new name
// (the kernel folds a move into a queued one of the same names), and they come in bursts with
// pauses between, as a package's installation makes them.
int renameManyThenExec(const std::string& folder, int count, const std::string& added,
                       const std::string& program) {
  const auto named = [&](int index) { return folder + "/renamed-" + std::to_string(index); };
  if (!std::ofstream(named(0)) || !copyFile(program, added)) return failed("the files");
  for (int index = 0; index < count; ++index) {
    if (::rename(named(index).c_str(), named(index + 1).c_str()) != 0) return failed("rename");
    if (index % 250 == 249) ::usleep(100 * 1000);
  }
  return execPath(added);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto is = [&](const char* command, std::size_t count) {
    return args.size() == count + 1 && args[0] == command;
  };
  // The program's name is gone before it is started from a descriptor of it.
  if (is("exec-deleted", 1)) {
    const int fd = ::open(args[1].c_str(), O_PATH);
    if (fd < 0 || ::unlink(args[1].c_str()) != 0) return failed("open and unlink");
    return execAt(fd);
  }
  // Another file takes the program's name before it is started from a descriptor of it.
  if (is("exec-renamed-over", 2)) {
    const int fd = ::open(args[1].c_str(), O_PATH);
    if (fd < 0 || ::rename(args[2].c_str(), args[1].c_str()) != 0) return failed("rename over");
    return execAt(fd);
  }
  // The program keeps a name of its own elsewhere, and loses the one it was opened by, before it
  // is started from a descriptor of it.
  if (is("exec-linked-away", 2)) {
    const int fd = ::open(args[1].c_str(), O_PATH);
    if (fd < 0 || ::link(args[1].c_str(), args[2].c_str()) != 0 || ::unlink(args[1].c_str()) != 0)
      return failed("link and unlink");
    return execAt(fd);
  }
  // The program is started under a name its own mount namespace gives it: `view` (a file, or a
  // folder that then shows the folder `real`).
  if (is("exec-bound", 3)) {
    if (!privateMounts() ||
        ::mount(args[1].c_str(), args[2].c_str(), nullptr, MS_BIND, nullptr) != 0)
      return failed("bind mount");
    return execPath(args[3]);
  }
  // The program is started by a relative path from a folder deeper than PATH_MAX.
  if (is("exec-deep", 2)) {
    if (::chdir(args[1].c_str()) != 0) return failed("chdir");
    const std::string step(200, 'd');
    for (int depth = 0; depth < 24; ++depth) {
      if ((::mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) || ::chdir(step.c_str()) != 0)
        return failed("deep folders");
    }
    if (!copyFile(args[2], "program")) return failed("copy");
    return execPath("./program");
  }
  // An exec of `program` that the kernel fails after its launch was allowed (its argument list
  // cannot be read), then `loader` started directly on `target`.
  if (is("exec-loader-after-failed", 3)) {
    ::syscall(SYS_execve, args[1].c_str(), reinterpret_cast<char**>(1), environ);
    if (errno != EFAULT) return failed("the failing exec");
    return execPath(args[2], {args[3]});
  }
  // A program started in a mount namespace of its own (whatever it mounts there stays there).
  if (args.size() >= 2 && args[0] == "exec-in-new-namespace") {
    if (!privateMounts()) return failed("unshare");
    return execPath(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  // The program is moved out of the way while its exec waits for its answer, again and again;
  // exits with the number of starts that ran (at most 100 attempts).
  if (is("exec-then-move", 3)) {
    const int attempts = std::min(std::stoi(args[3]), 100);
    const int ran = startThenMove(args[1], args[1], args[2], attempts);
    return ran < 0 ? failed("moving back") : ran;
  }
  // The same as the user `uid`, moving a folder above the program instead of the program.
  if (is("exec-then-move-folder", 5)) {
    if (!becomeUser(static_cast<uid_t>(std::stoul(args[1])))) return failed("becoming the user");
    const int attempts = std::min(std::stoi(args[5]), 100);
    const int ran = startThenMove(args[2], args[3], args[4], attempts);
    return ran < 0 ? failed("moving back") : ran;
  }
  // A command run as an ordinary user in user and mount namespaces of that user's own.
  if (args.size() >= 3 && args[0] == "as-user-in-own-namespace") {
    if (!becomeUser(static_cast<uid_t>(std::stoul(args[1])))) return failed("becoming the user");
    if (!ownUserNamespace()) return failed("unshare");
    return execPath(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  // The program is started after this process's pid and the time (monotonic, in nanoseconds)
  // are written to `stamps`: when the launch began, for whoever times its decision.
  if (is("exec-timed", 2)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::ofstream(args[1]) << ::getpid() << ' '
                           << static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec << '\n';
    return execPath(args[2]);
  }
  // Many renames, then a launch of a file just made.
  if (is("rename-many-then-exec", 4))
    return renameManyThenExec(args[1], std::stoi(args[2]), args[3], args[4]);
  // Many programs started at once by one user (flood).
  if (is("flood", 3))
    return flood(static_cast<uid_t>(std::stoul(args[1])), args[2], std::stoi(args[3]));
  // Many namespaces of one user, each with many mounts (mountStorm): binds, or with "tmpfs" as
  // a sixth word new file systems, held until told to go with the FIFOs named after it.
  if (is("mount-storm", 5)) {
    return mountStorm(static_cast<uid_t>(std::stoul(args[1])), args[2], std::stoi(args[3]),
                      std::stoi(args[4]), args[5], false, nullptr);
  }
  if (is("mount-storm", 8) && args[6] == "tmpfs") {
    const Hold hold{args[7], args[8]};
    return mountStorm(static_cast<uid_t>(std::stoul(args[1])), args[2], std::stoi(args[3]),
                      std::stoi(args[4]), args[5], true, &hold);
  }
  std::fprintf(stderr, "launch-tricks: unknown command\n");
  return 2;
}
