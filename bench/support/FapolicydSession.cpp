/*
 * Runs the fapolicyd daemon in permissive mode on one watched mount, with a configuration that
 * replaces the packaged one only inside a private mount namespace. isolateMounts() must come
 * first, then the caller's mount, then prepare(), after which start() and stop() may alternate.
 * The name of the starting namespace, kept for the whole process, is what later checks compare
 * against. The configuration is read back through the bound folder before each launch, and start()
 * returns only once the kernel shows the daemon's mark on the watched mount.
 */
#include "bench/support/FapolicydSession.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDaemon = "/usr/sbin/fapolicyd";
constexpr const char* kConfigFolder = "/etc/fapolicyd";

// The only configuration the bench ever starts the daemon with. It stays root: changing to
// its own account is refused in some containers, and a permissive run needs no other.
constexpr const char* kConfiguration =
    "permissive = 1\n"
    "nice_val = 14\n"
    "q_size = 640\n"
    "uid = root\n"
    "gid = root\n"
    "do_stat_report = 0\n"
    "detailed_report = 0\n"
    "db_max_size = 50\n"
    "subj_cache_size = 1549\n"
    "obj_cache_size = 8191\n"
    "watch_fs = tmpfs,ext4\n"
    "trust = file\n"
    "integrity = none\n"
    "syslog_format = rule,dec,perm,auid,pid,exe,:,path,ftype,trust\n"
    "rpm_sha256_only = 0\n"
    "allow_filesystem_mark = 0\n";

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A file that cannot be opened gives an empty string, which callers treat as having no lines or no
// rules. Reading to the end also suits /proc files, whose reported size is 0.
std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a program found on the PATH and waits for it. The result is its exit status, 127 if it
// could not be executed, or -1 if a signal ended it.
int runCommand(std::vector<std::string> command, std::vector<std::string> environment) {
  const pid_t child = ::fork();
  if (child == 0) {
    // putenv keeps the pointer and does not copy, so the strings must live until execvp; the
    // by-value parameter ensures that. Only the child's environment changes.
    for (const auto& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The link's text identifies the namespace, so equal texts mean the same one. An unreadable link
// gives an empty string.
std::string namespaceOf(const char* process) {
  std::error_code error;
  return fs::read_symlink(fs::path("/proc") / process / "ns/mnt", error).string();
}

// The mount namespace the bench started in, the machine's view it must never change.
std::string& startingNamespace() {
  static std::string name;
  return name;
}

// An unknown name on either side counts as not isolated, so the answer is false until
// isolateMounts() has recorded the starting namespace.
bool inOwnNamespace() {
  const auto current = namespaceOf("self");
  return !startingNamespace().empty() && !current.empty() && current != startingNamespace();
}

// The daemon must only ever see our configuration, and only inside our own namespace.
std::expected<void, std::string> checkConfiguration() {
  if (!inOwnNamespace()) return std::unexpected("the bench shares the machine's mount namespace");
  std::map<std::string, std::string> values;
  // Reads the path the daemon itself will use, not the constant above, so a missing bind mount is
  // noticed as well.
  std::istringstream lines(contentsOf(fs::path(kConfigFolder) / "fapolicyd.conf"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    auto key = line.substr(0, equals);
    auto value = line.substr(equals + 1);
    // "permissive = 1" splits into "permissive " and " 1", trimmed to "permissive" and "1". Blanks
    // after a value are kept and make the comparisons below fail, which errs towards refusing.
    key.erase(key.find_last_not_of(" \t") + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // A repeated key is refused, since the value checked here might not be the one the daemon
    // applies.
    if (!values.emplace(key, value).second) return std::unexpected("duplicate key " + key);
  }
  // A missing key reads as an empty string and is refused like a wrong value.
  if (values["permissive"] != "1") return std::unexpected("the configuration is not permissive");
  if (values["watch_fs"] != "tmpfs,ext4")
    return std::unexpected("the configuration watches " + values["watch_fs"]);
  // A file system mark covers every mount of that file system, including those in other
  // namespaces, so the private namespace would no longer contain the daemon.
  if (values["allow_filesystem_mark"] != "0")
    return std::unexpected("the configuration would mark whole file systems");
  return {};
}

std::optional<std::string> mountIdOf(const fs::path& mountPoint) {
  std::istringstream lines(contentsOf("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    // In mountinfo the first field is the mount's identifier, in decimal, and the fifth its mount
    // point.
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == mountPoint.string()) return id;
  }
  return std::nullopt;
}

// Whether the daemon holds a mount mark on the mount with this id.
bool marksMount(pid_t daemon, const std::string& mountId) {
  std::error_code error;
  const auto folder = fs::path("/proc") / std::to_string(daemon) / "fdinfo";
  // If the daemon has already exited, its folder cannot be opened and the loop has no entries,
  // which gives false.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::istringstream lines(contentsOf(entry.path()));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("fanotify mnt_id:")) continue;
      // The prefix is 16 characters long and the identifier after it is hexadecimal, while
      // mountinfo's is decimal: "fanotify mnt_id:2a" matches the mount "42".
      const auto hex = line.substr(16, line.find(' ', 16) - 16);
      if (std::stoul(hex, nullptr, 16) == std::stoul(mountId)) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<void, std::string> FapolicydSession::isolateMounts() {
  // Recorded before unshare; afterwards it would name the new namespace and inOwnNamespace() could
  // never be true.
  startingNamespace() = namespaceOf("self");
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(errnoText("unshare"));
  // A new namespace inherits shared propagation, through which a later bind mount could reach the
  // machine's view. Making the whole tree private stops that.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(errnoText("making mounts private"));
  return {};
}

std::expected<std::unique_ptr<FapolicydSession>, std::string> FapolicydSession::prepare(
    const fs::path& watchedMount) {
  if (::access(kDaemon, X_OK) != 0) {
    // The package enables its service, which would start at the next boot with its own
    // enforcing configuration: install it with service starts refused, then disable it.
    const bool ownPolicy = !fs::exists("/usr/sbin/policy-rc.d");
    if (ownPolicy) {
      std::ofstream("/usr/sbin/policy-rc.d") << "#!/bin/sh\nexit 101\n";
      fs::permissions("/usr/sbin/policy-rc.d", fs::perms::owner_all);
    }
    const int installed =
        runCommand({"apt-get", "install", "-y", "fapolicyd"}, {"DEBIAN_FRONTEND=noninteractive"});
    if (ownPolicy) fs::remove("/usr/sbin/policy-rc.d");
    runCommand({"deb-systemd-helper", "disable", "fapolicyd.service"},
               {"DPKG_MAINTSCRIPT_PACKAGE=fapolicyd"});
    if (installed != 0 || ::access(kDaemon, X_OK) != 0)
      return std::unexpected("fapolicyd could not be installed");
  }
  if (!inOwnNamespace()) return std::unexpected("isolateMounts() must run first");

  // mkdtemp fills in the X's in place, so this must be a writable array, and it holds the real
  // path from then on.
  char folder[] = "/tmp/qelfapoXXXXXX";
  if (!::mkdtemp(folder)) return std::unexpected(errnoText("mkdtemp"));
  // From here on an early return destroys the session, and with it the folder and any bind mount.
  std::unique_ptr<FapolicydSession> session(new FapolicydSession(folder, watchedMount));
  const fs::path ours(folder);
  // mkdtemp makes the folder accessible to its owner only; this opens it for reading by others.
  fs::permissions(ours, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(ours / "fapolicyd.conf") << kConfiguration;
  // The packaged rules, as the service would compile them.
  std::string rules;
  // With the error code a missing rules.d ends the loop at once instead of throwing, and the
  // single rule below takes over.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path(kConfigFolder) / "rules.d", error))
    rules += contentsOf(entry.path());
  if (rules.empty()) rules = "deny_audit perm=execute all : all\n";
  std::ofstream(ours / "compiled.rules") << rules;
  std::ofstream(ours / "fapolicyd.trust") << "";
  fs::create_directories(ours / "rules.d");
  fs::create_directories(ours / "trust.d");
  // Sets the modes explicitly, 0644 for files and 0755 for folders, so they do not depend on the
  // umask.
  for (const auto& file : fs::directory_iterator(ours))
    fs::permissions(file.path(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read |
                        (file.is_directory() ? fs::perms::owner_exec | fs::perms::group_exec |
                                                   fs::perms::others_exec
                                             : fs::perms::none));
  // Over the packaged folder, in this namespace only: the machine's files stay as they are.
  if (::mount(folder, kConfigFolder, nullptr, MS_BIND, nullptr) != 0)
    return std::unexpected(errnoText("binding the configuration folder"));
  // Set only after the mount succeeded, so the destructor never detaches something this session
  // did not bind.
  session->bound_ = true;
  if (auto checked = checkConfiguration(); !checked) return std::unexpected(checked.error());
  fs::create_directories("/run/fapolicyd");
  return session;
}

FapolicydSession::~FapolicydSession() {
  // The daemon goes first, as it uses the folder. The detach then works even if the mount is still
  // busy, and the removal reports through an error code because a destructor must not throw.
  stop();
  if (bound_) ::umount2(kConfigFolder, MNT_DETACH);
  std::error_code error;
  fs::remove_all(folder_, error);
}

std::expected<void, std::string> FapolicydSession::start() {
  if (auto checked = checkConfiguration(); !checked) return std::unexpected(checked.error());
  const auto mountId = mountIdOf(watchedMount_);
  if (!mountId) return std::unexpected("the watched mount is not mounted");
  // Taken before the fork so the child can tell whether its parent died before the death signal
  // was armed; in that case the signal would never come and the child leaves by itself.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(errnoText("fork"));
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // Truncated at each start, so an error quotes this run only. The descriptor closes on exec,
    // but its two copies made by dup2 stay open for the daemon.
    const int log =
        ::open((folder_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execl(kDaemon, "fapolicyd", "--debug", "--permissive", nullptr);
    ::_exit(127);
  }
  daemon_ = child;
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Timing may begin only when the mark is in place, since opens before that would not pass
  // through the daemon. It is polled every 50 ms for up to 60 seconds.
  while (!marksMount(daemon_, *mountId)) {
    int status = 0;
    if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
      // The process has been reaped, so its number is forgotten; stop() could otherwise signal an
      // unrelated process that received it.
      daemon_ = -1;
      return std::unexpected("fapolicyd stopped while starting: " +
                             contentsOf(folder_ / "daemon.log"));
    }
    if (std::chrono::steady_clock::now() > until) {
      stop();
      return std::unexpected("fapolicyd did not mark the watched mount in time");
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

void FapolicydSession::stop() {
  if (daemon_ < 0) return;
  ::kill(daemon_, SIGTERM);
  // Allows 200 waits of 50 ms, about 10 seconds, for an orderly exit before the daemon is killed.
  for (int wait = 0; wait < 200; ++wait) {
    if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
      daemon_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(daemon_, SIGKILL);
  ::waitpid(daemon_, nullptr, 0);
  // Marks that nothing is running, so a further stop(), such as the destructor's, returns at once.
  daemon_ = -1;
}

}  // namespace bench
