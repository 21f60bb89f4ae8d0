// What a hostile local user does to a launch while the agent decides it, one trick per command.
// Each ends in an exec of the program concerned: on success it becomes that program; when the
// exec is refused it exits 126, and 127 when the trick itself could not be set up.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

bool copyFile(const std::string& from, const std::string& to) {
  // Only what the deep-folder trick needs: a program copied where no path can reach it.
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in && out && ::chmod(to.c_str(), 0755) == 0;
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
  std::fprintf(stderr, "launch-tricks: unknown command\n");
  return 2;
}
