// zv_private_mounts: runs a program in user and mount namespaces of its own, with tmpfs folders
// and bind mounts that only it sees, so that a test can put stand-ins at the machine's fixed
// paths (a journal socket under /run) and a program that misbehaves cannot mark the machine: it
// runs as the caller's own user (root stays root for files), but holds no capability outside
// its namespace, so the kernel refuses it fanotify marks and mounts that others would see.
//
//   zv_private_mounts [--tmpfs <folder>]... [--bind <source>:<target>]... -- <program> [args]
//
// A target of --bind is made inside a tmpfs mounted before it (as an empty file, or a folder
// when the source is one). Exit status: the program's, or 125 when the namespace cannot be set
// up.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kSetUpFailed = 125;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zv_private_mounts: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(kSetUpFailed);
}

void writeMap(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail(std::string("cannot write ") + file);
  ::close(fd);
}

void enterNamespace() {
  const auto uid = ::geteuid();
  const auto gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("cannot make a user and mount namespace");
  // The process maps its own ids; for its group the kernel asks it to give up setgroups first.
  writeMap("/proc/self/setgroups", "deny");
  writeMap("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  writeMap("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  // Nothing mounted from here on reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("cannot make the mounts private");
}

void bind(const std::string& source, const std::string& target) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(target).parent_path(), error);
  if (std::filesystem::is_directory(source, error)) {
    std::filesystem::create_directories(target, error);
  } else {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot make " + target);
    ::close(fd);
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    fail("cannot bind " + source + " to " + target);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> tmpfs;
  std::vector<std::pair<std::string, std::string>> binds;
  int program = 1;
  for (; program < argc; ++program) {
    const std::string argument = argv[program];
    if (argument == "--") {
      ++program;
      break;
    }
    if (program + 1 >= argc) {
      std::fprintf(stderr, "zv_private_mounts: %s needs a value\n", argument.c_str());
      return 2;
    }
    const std::string value = argv[++program];
    const auto colon = value.find(':');
    if (argument == "--tmpfs") {
      tmpfs.push_back(value);
    } else if (argument == "--bind" && colon != std::string::npos) {
      binds.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else {
      std::fprintf(stderr, "zv_private_mounts: unknown argument %s\n", argument.c_str());
      return 2;
    }
  }
  if (program >= argc) {
    std::fprintf(stderr,
                 "usage: zv_private_mounts [--tmpfs <folder>]... "
                 "[--bind <source>:<target>]... -- <program> [arguments]\n");
    return 2;
  }
  enterNamespace();
  for (const auto& folder : tmpfs)
    if (::mount("zvtest", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      fail("cannot mount a tmpfs on " + folder);
  for (const auto& [source, target] : binds) bind(source, target);
  ::execv(argv[program], argv + program);
  fail(std::string("cannot run ") + argv[program]);
}
