// Root's and another user's launch latency while one user floods the running qeld with launches
// it holds for an administrator's approval, against the same launches while nothing floods, in
// alternating rounds of one run (a noisy machine hurts both phases alike). qeld is the program
// itself, started in a temporary system root and watching, through fanotify, only a tmpfs the
// bench mounts. Its one policy holds the programs of the folder "hold" for an approval whose
// checks go to a loopback port that refuses them at once: each held launch is left waiting for a
// person's answer that nobody gives, until qeld denies it at its deadline.
//
// Each round has a quiet phase, then a flood: one user (a bare uid, no account needed) starts
// "hold/0" to "hold/<launches - 1>" at the given rate, each in a process of its own, from 16
// processes of the user's taking turns (one process's forks would cap the rate on a busy
// machine), which wait for them all. Throughout both phases root and another user each start an
// allowed program of the tmpfs (a copy of /bin/true, which no policy names) once every pause,
// one after the other. A launch is timed from its execve call (stamped by the child in memory
// shared with the bench) until the bench has its exit status. With --bare, each round then stops
// qeld and times the same launches quiet and during the same flood, whose programs now run: what
// the flood costs the machine without the agent.
//
// Reported per round and over all rounds: the median, 99th percentile and maximum of root's and
// the other user's launches, quiet and during the flood (the whole flood, until its last launch
// was answered, and its launching window alone), with the ratios flood/quiet; how many of the
// flood's launches ran (exited 0), were refused or failed otherwise, and how long launching and
// answering them took; qeld's deadline and per-user limit lines of each phase; the load average
// and how busy the processors were in each phase. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchArguments.h"
#include "bench/support/LoadAverage.h"
#include "bench/support/Series.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "platform/io/UniqueFd.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/ContractXml.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Series;
using namespace std::chrono_literals;

constexpr const char* kDatabase =
    "/Library/Application Support/Velmora/Agent/ClientItems/flood._CIC2.db";
constexpr const char* kActivating = "Connected to event provider, activating.";
// What qeld says of launches it answers for nobody, or refuses for their user's count.
constexpr const char* kLines[] = {
    "No answer by the deadline: denying",
    "No answer by the deadline: allowing",
    "Deadline reached for a held launch: denying",
    "Deadline reached behind earlier launches of user",
    "Deadline reached behind an earlier launch of the same process",
    "Waited behind earlier launches of user",
    "Deadline reached: allowing",
    "launches at once: denying the user's further launches",
    "launches waiting for a person's answer: denying",
    "Policy evaluation failed",
};

struct Arguments {
  int launches = 8300;
  int rate = 1000;
  int rounds = 3;
  int quietSeconds = 60;
  int pauseMs = 10;
  uid_t flooder = 65534;
  uid_t other = 1000;
  int launchesPerUser = 0;  // qeld's own bound when 0
  bool bare = false;
};

// Exits 2 with the usage on anything it does not take, before anything is laid out.
Arguments readArguments(int argc, char** argv) {
  const auto given = bench::readBenchArguments(
      argc, argv, "flood_bench",
      "Times root's and another user's launches while one user floods the running qeld with\n"
      "launches it holds for an approval nobody gives, against the same launches while nothing\n"
      "floods, in alternating rounds; counts the flood's launches that ran. qeld watches only a\n"
      "tmpfs the bench mounts. Needs root; the users are bare uids, no account is made.",
      {{"launches", "launches of the flood", 8300},
       {"rate", "the flood's launches per second", 1000},
       {"rounds", "rounds of a quiet phase and a flood", 3},
       {"quiet", "seconds of each quiet phase", 60},
       {"pause",
        "milliseconds from one pair of timed launches (root's, the other user's) to the "
        "next",
        10, 0},
       {"flooder", "the flooding user's uid", 65534},
       {"other", "the other user's uid", 1000},
       {"per-user",
        "the launches one user may have held at once (qeld's \"launchesPerUser\"); 0: qeld's "
        "own bound",
        0, 0}},
      {{"--bare",
        "each round, also time the same launches with qeld stopped, quiet and during the same "
        "flood (whose programs then run): the machine's own share"}});
  Arguments arguments;
  arguments.launches = static_cast<int>(given.numbers[0]);
  arguments.rate = static_cast<int>(given.numbers[1]);
  arguments.rounds = static_cast<int>(given.numbers[2]);
  arguments.quietSeconds = static_cast<int>(given.numbers[3]);
  arguments.pauseMs = static_cast<int>(given.numbers[4]);
  arguments.flooder = static_cast<uid_t>(given.numbers[5]);
  arguments.other = static_cast<uid_t>(given.numbers[6]);
  arguments.launchesPerUser = static_cast<int>(given.numbers[7]);
  arguments.bare = given.has("--bare");
  return arguments;
}

// The machine's processor time so far, busy and in all (/proc/stat's first line, in ticks): the
// load average counts held launches, which wait without running, so it overstates how busy the
// processors were.
struct ProcessorTime {
  unsigned long long busy = 0, total = 0;

  static ProcessorTime now() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    unsigned long long value[8] = {};
    in >> cpu;
    for (auto& field : value) in >> field;
    ProcessorTime time;
    for (const auto field : value) time.total += field;
    time.busy = time.total - value[3] - value[4];  // idle, waiting for input or output
    return time;
  }
  // The share of the processors' time busy since `before`, in percent.
  double busySince(const ProcessorTime& before) const {
    return total == before.total ? 0.0
                                 : 100.0 * static_cast<double>(busy - before.busy) /
                                       static_cast<double>(total - before.total);
  }
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// In a forked child: becomes the user with the uid as its only group, or ends the child.
void becomeUser(uid_t uid) {
  if (uid == 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    ::_exit(125);
}

// ---- The system root and qeld ------------------------------------------------------------

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A loopback port that refuses every connection at once (bound, never listening), held while
// the descriptor lives.
std::optional<int> refusingPort(platform::UniqueFd& socket) {
  socket = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::nullopt;
  return ntohs(address.sin_port);
}

// The root qeld runs in: its configuration enables one policy, which holds every program of
// `held` for an administrator's approval asked of the server at `port`; fanotify watches `mount`,
// with the bound of launches one user may have held at once when `launchesPerUser` is not 0.
void layOutRoot(const fs::path& root, const fs::path& mount, const fs::path& held, int port,
                int launchesPerUser) {
  const std::string hold = "HOLD", filter = "F_HOLD", policy = "P_HOLD";
  const auto at = [&](const fs::path& logical) {
    return platform::SystemRoot::under(root, logical);
  };
  const auto database = at(kDatabase);
  fs::create_directories(database.parent_path());
  testing_support::ClientItemFixtureDatabase(database).add({
      {hold, "cbe8724c-3eda-418b-9c5b-82070e374651", "",
       testing_support::contractXml("DisplayAdvancedMessageContract", hold,
                                    "<MessageType>4</MessageType>")},
      {filter, "2936aa58-0006-4950-b615-89dfbc38c1a2", "",
       testing_support::contractXml("FileSpecificationFilterContract", filter,
                                    "<FilePath>" + held.string() + "</FilePath>")},
      {policy, "d1ac38e2-3758-4aa0-a886-f306a8e0a993", "3b307399-b6ee-4605-9c2c-00e107293ac7",
       testing_support::contractXml(
           "ApplicationControlPolicyContract", policy,
           "<Priority>1</Priority><PositiveFileFilterIds><a:guid>" + filter +
               "</a:guid></PositiveFileFilterIds><ApplicationActionIds><a:guid>" + hold +
               "</a:guid></ApplicationActionIds>"
               "<AppliesToAllProcesses>true</AppliesToAllProcesses>")},
  });
  writeFile(at(qel::QELDefaultAgentConfigurationPath),
            nlohmann::json{{"agentId", "A0000000-0000-4000-8000-000000000001"},
                           {"platformId", "B0000000-0000-4000-8000-000000000002"},
                           {"baseUrl", "https://127.0.0.1:" + std::to_string(port) + "/"},
                           {"clientItemsDatabasePath", kDatabase},
                           {"enabledPolicies", {policy}}}
                .dump(2));
  const fs::path settings(platform::SystemRoot::kSettingsFolder);
  writeFile(at(settings / "timing.json"), R"({"approvalRequestTimeout": 2})");
  nlohmann::json source{{"source", "fanotify"}, {"mounts", {mount.string()}}};
  if (launchesPerUser > 0) source["launchesPerUser"] = launchesPerUser;
  writeFile(at(settings / "event-source.json"), source.dump());
}

// Lines appended to a log file, read as they come, across its renaming to "<name>.1" when it
// passes its cap: the descriptor keeps the renamed file until its end was read.
class LogTail {
 public:
  explicit LogTail(fs::path file) : file_(std::move(file)) {}

  // Every whole line written since the last call.
  std::vector<std::string> newLines() {
    std::vector<std::string> lines;
    for (;;) {
      if (!fd_) fd_ = platform::UniqueFd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd_) return lines;
      char buffer[65536];
      ssize_t count;
      while ((count = ::read(fd_.get(), buffer, sizeof buffer)) > 0) pending_.append(buffer, count);
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        lines.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
      }
      struct stat now = {};
      struct stat held = {};
      if (::stat(file_.c_str(), &now) != 0 || ::fstat(fd_.get(), &held) != 0 ||
          (now.st_ino == held.st_ino && now.st_dev == held.st_dev))
        return lines;
      fd_ = platform::UniqueFd();  // renamed away and read to its end: on to the new file
    }
  }

 private:
  fs::path file_;
  platform::UniqueFd fd_;
  std::string pending_;
};

// qeld in the root, its standard output and error in files there (appended to across starts);
// ended by SIGTERM when the value goes, and killed with the bench should the bench die first.
class Qeld {
 public:
  // Returns once qeld says it decides launches (the lines read meanwhile are gone from `log`).
  static std::unique_ptr<Qeld> start(const fs::path& root, LogTail& log) {
    auto qeld = std::unique_ptr<Qeld>(new Qeld());
    const pid_t parent = ::getpid();
    qeld->pid_ = ::fork();
    if (qeld->pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int out = ::open((root / "qeld.stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int err = ::open((root / "qeld.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::setenv("ZV_ROOT", root.c_str(), 1);
      ::execl(ZV_QELD, "qeld", nullptr);
      ::_exit(127);
    }
    for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
      for (const auto& line : log.newLines())
        if (line.find(kActivating) != std::string::npos) return qeld;
      int status = 0;
      if (::waitpid(qeld->pid_, &status, WNOHANG) == qeld->pid_) {
        qeld->pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream errors(root / "qeld.stderr");
    std::fprintf(stderr, "qeld did not start watching:\n%s\n",
                 std::string(std::istreambuf_iterator<char>(errors), {}).c_str());
    return nullptr;
  }
  ~Qeld() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Qeld(const Qeld&) = delete;
  Qeld& operator=(const Qeld&) = delete;

 private:
  Qeld() = default;
  pid_t pid_ = -1;
};

// ---- Timed launches -----------------------------------------------------------------------

// One launch of `program` by `uid`: milliseconds from its execve call until the bench had its
// exit status, and whether it ran (exited 0).
struct Launch {
  double ms = 0;
  bool ran = false;
};

Launch timedLaunch(const std::string& program, uid_t uid, std::atomic<std::int64_t>* calledAt) {
  const pid_t child = ::fork();
  if (child == 0) {
    becomeUser(uid);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    calledAt->store(Clock::now().time_since_epoch().count());
    ::execve(program.c_str(), argv, environ);
    ::_exit(errno == EPERM || errno == EACCES ? 126 : 127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto ended = Clock::now();
  const Clock::time_point called{Clock::duration(calledAt->load())};
  return {std::chrono::duration<double, std::milli>(ended - called).count(),
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The latencies of one user's timed launches in a phase, and how many of them did not run.
struct Latencies {
  Series ms;
  Series launchingMs;  // during a flood: those started while the flood was still launching
  int refused = 0;
  double slowest = 0;
  double slowestAt = 0;  // seconds into the phase

  void add(const Launch& launch, double at, bool launching) {
    if (!launch.ran) {
      ++refused;
      return;
    }
    if (launch.ms > slowest) {
      slowest = launch.ms;
      slowestAt = at;
    }
    ms.add(launch.ms);
    if (launching) launchingMs.add(launch.ms);
  }
  void addAll(const Latencies& other) {
    ms.values.insert(ms.values.end(), other.ms.values.begin(), other.ms.values.end());
    launchingMs.values.insert(launchingMs.values.end(), other.launchingMs.values.begin(),
                              other.launchingMs.values.end());
    refused += other.refused;
  }
};

struct Phase {
  Latencies root, other;
  std::vector<int> lines = std::vector<int>(std::size(kLines), 0);
  double seconds = 0;
  std::string load;  // the load average at its end, and how busy the processors were
};

class Timer {
 public:
  Timer(std::string program, uid_t other, int pauseMs)
      : program_(std::move(program)), other_(other), pause_(std::chrono::milliseconds(pauseMs)) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    calledAt_ = new (shared) std::atomic<std::int64_t>(0);
  }

  // Pairs of timed launches, root's then the other user's, one pair every pause, until `done`
  // says so; `launchingFor` seconds from the start are the flood's launching window.
  template <typename Done>
  void timeUntil(Phase& phase, Done&& done, double launchingFor = 0) {
    const auto start = Clock::now();
    const auto processors = ProcessorTime::now();
    for (auto next = start; !done();) {
      std::this_thread::sleep_until(next);
      const double at = secondsSince(start);
      const bool launching = at < launchingFor;
      phase.root.add(timedLaunch(program_, 0, calledAt_), at, launching);
      phase.other.add(timedLaunch(program_, other_, calledAt_), at, launching);
      next = std::max(next + pause_, Clock::now());
    }
    phase.seconds = secondsSince(start);
    char busy[32];
    std::snprintf(busy, sizeof busy, ", processors %.0f%% busy",
                  ProcessorTime::now().busySince(processors));
    phase.load = bench::loadAverage() + busy;
  }

 private:
  std::string program_;
  uid_t other_;
  Clock::duration pause_;
  std::atomic<std::int64_t>* calledAt_ = nullptr;
};

// ---- The flood ----------------------------------------------------------------------------

struct FloodResult {
  int ran = 0, refused = 0, failed = 0;
  double launchedIn = 0, answeredIn = 0;  // seconds
  double processorSeconds = 0;            // what the flood's launches used, user and system
};

// One user's flood: kFloodProcesses processes of the user's, started at once, take turns at the
// programs "0" to "<count - 1>" of a folder, each started at its time (`rate` a second in all)
// in a process of its own; each waits for all of its own and reports. The launches come from
// several processes so that no one process's forking, on a busy machine, caps the rate.
class Flood {
 public:
  static constexpr int kFloodProcesses = 16;

  Flood(uid_t uid, const fs::path& folder, int count, int rate) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    const auto start = Clock::now() + 100ms;
    for (int process = 0; process < kFloodProcesses; ++process) {
      const pid_t flooder = ::fork();
      if (flooder == 0) {
        ::close(report[0]);
        becomeUser(uid);
        launch(folder, process, count, rate, start, report[1]);
      }
      if (flooder > 0) flooders_.push_back(flooder);
    }
    ::close(report[1]);
    report_ = platform::UniqueFd(report[0]);
  }
  ~Flood() {
    for (const pid_t flooder : flooders_) ::waitpid(flooder, nullptr, 0);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // True once every flooder ended (it waits for none).
  bool ended() {
    std::erase_if(flooders_,
                  [](pid_t flooder) { return ::waitpid(flooder, nullptr, WNOHANG) == flooder; });
    return flooders_.empty();
  }
  // What the flooders reported, summed; nothing when one did not report.
  std::optional<FloodResult> result() {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(report_.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, count);
    FloodResult sum;
    int reports = 0;
    std::istringstream lines(text);
    for (FloodResult one; lines >> one.ran >> one.refused >> one.failed >> one.launchedIn >>
                          one.answeredIn >> one.processorSeconds;
         ++reports) {
      sum.ran += one.ran;
      sum.refused += one.refused;
      sum.failed += one.failed;
      sum.launchedIn = std::max(sum.launchedIn, one.launchedIn);
      sum.answeredIn = std::max(sum.answeredIn, one.answeredIn);
      sum.processorSeconds += one.processorSeconds;
    }
    if (reports != kFloodProcesses) return std::nullopt;
    return sum;
  }

 private:
  // In the flooder `process`: its share of the launches, then its report as one line.
  [[noreturn]] static void launch(const fs::path& folder, int process, int count, int rate,
                                  Clock::time_point start, int report) {
    FloodResult result;
    int running = 0;
    const auto collect = [&](int options) {
      int status = 0;
      while (running > 0 && ::waitpid(-1, &status, options) > 0) {
        --running;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
          ++result.ran;
        else if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
          ++result.refused;
        else
          ++result.failed;
      }
    };
    for (int index = process; index < count; index += kFloodProcesses) {
      const auto program = (folder / std::to_string(index)).string();
      std::this_thread::sleep_until(start +
                                    std::chrono::nanoseconds(1'000'000'000LL * index / rate));
      const pid_t child = ::fork();
      if (child == 0) {
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(argv[0], argv, environ);
        ::_exit(errno == EPERM || errno == EACCES ? 126 : 127);
      }
      if (child < 0)
        ++result.failed;
      else
        ++running;
      collect(WNOHANG);
    }
    result.launchedIn = secondsSince(start);
    collect(0);
    result.answeredIn = secondsSince(start);
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const auto seconds = [](const timeval& time) {
      return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    result.processorSeconds = seconds(children.ru_utime) + seconds(children.ru_stime);
    const auto line = std::to_string(result.ran) + ' ' + std::to_string(result.refused) + ' ' +
                      std::to_string(result.failed) + ' ' + std::to_string(result.launchedIn) +
                      ' ' + std::to_string(result.answeredIn) + ' ' +
                      std::to_string(result.processorSeconds) + '\n';
    const bool written =
        ::write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::_exit(written ? 0 : 1);
  }

  std::vector<pid_t> flooders_;
  platform::UniqueFd report_;
};

void countLines(Phase& phase, const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    for (std::size_t kind = 0; kind < std::size(kLines); ++kind)
      if (line.find(kLines[kind]) != std::string::npos) ++phase.lines[kind];
}

// ---- Reporting ----------------------------------------------------------------------------

struct Figures {
  double median, p99, max;
};

Figures figuresOf(const Series& series) {
  if (series.empty()) return {0, 0, 0};
  return {series.median(), series.quantile(0.99), series.max()};
}

void printFigures(const char* who, const Series& quiet, const Series& flood) {
  const auto q = figuresOf(quiet), f = figuresOf(flood);
  std::printf(
      "  %-10s quiet %7.2f %8.2f %8.2f (%zu)   flood %7.2f %8.2f %8.2f (%zu)   flood/quiet "
      "%5.2f %5.2f %5.2f\n",
      who, q.median, q.p99, q.max, quiet.values.size(), f.median, f.p99, f.max, flood.values.size(),
      f.median / q.median, f.p99 / q.p99, f.max / q.max);
}

void printLines(const Phase& phase) {
  for (std::size_t kind = 0; kind < std::size(kLines); ++kind)
    if (phase.lines[kind] > 0) std::printf("    %6d \"%s\"\n", phase.lines[kind], kLines[kind]);
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = readArguments(argc, argv);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "flood_bench needs root: fanotify and the flood's users\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) {
    std::fprintf(stderr, "flood_bench needs a tmpfs: %s\n", scratch.error().c_str());
    return 2;
  }
  const auto mount = (*scratch)->path();
  const testing_support::TempDir root("flood-bench");
  platform::UniqueFd refusing;
  const auto port = refusingPort(refusing);
  if (!port) {
    std::perror("a refusing loopback port");
    return 1;
  }
  const auto held = mount / "hold";
  fs::create_directories(held);
  fs::copy_file("/bin/true", held / "0");
  for (int index = 1; index < arguments.launches; ++index)
    fs::create_hard_link(held / "0", held / std::to_string(index));
  const auto allowed = mount / "open/true";
  fs::create_directories(allowed.parent_path());
  fs::copy_file("/bin/true", allowed);
  layOutRoot(root.path(), mount, held, *port, arguments.launchesPerUser);
  LogTail log(platform::SystemRoot::under(root.path(),
                                          fs::path(platform::SystemRoot::kLogFolder) / "qeld.log"));

  std::printf("load average at start: %s\n", bench::loadAverage().c_str());
  std::printf(
      "flood: %d held launches by uid %u at %d a second from %d processes; timed: root and uid "
      "%u, a pair every %d ms; %d rounds, quiet phases of %d s; launches one user may have "
      "held: %s%s\n",
      arguments.launches, arguments.flooder, arguments.rate, Flood::kFloodProcesses,
      arguments.other, arguments.pauseMs, arguments.rounds, arguments.quietSeconds,
      arguments.launchesPerUser > 0 ? std::to_string(arguments.launchesPerUser).c_str()
                                    : "qeld's own bound",
      arguments.bare ? "; with qeld stopped as well" : "");
  Timer timer(allowed.string(), arguments.other, arguments.pauseMs);
  // qeld started and warm (the program's pages, its first decisions), or nothing.
  const auto startQeld = [&]() -> std::unique_ptr<Qeld> {
    auto qeld = Qeld::start(root.path(), log);
    if (!qeld) return nullptr;
    Phase warm;
    const auto until = Clock::now() + 2s;
    timer.timeUntil(warm, [&] { return Clock::now() > until; });
    log.newLines();
    if (warm.root.ms.empty() || warm.root.refused > 0 || warm.other.refused > 0) {
      std::fprintf(stderr, "the allowed program did not run: root %d, uid %u %d refused\n",
                   warm.root.refused, arguments.other, warm.other.refused);
      return nullptr;
    }
    return qeld;
  };
  auto qeld = startQeld();
  if (!qeld) return 1;

  struct Round {
    Phase quiet, flood, bareQuiet, bareFlood;
    FloodResult result, bare;
  };
  std::vector<Round> rounds(arguments.rounds);
  const double launchingFor = static_cast<double>(arguments.launches) / arguments.rate;
  // Times launches while a flood runs; its result, or nothing when a flooder did not report.
  const auto flooding = [&](Phase& phase) -> std::optional<FloodResult> {
    Flood flood(arguments.flooder, held, arguments.launches, arguments.rate);
    timer.timeUntil(
        phase, [&] { return flood.ended(); }, launchingFor);
    return flood.result();
  };
  const auto quietFor = [&](Phase& phase, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    timer.timeUntil(phase, [&] { return Clock::now() > until; });
  };
  for (int index = 0; index < arguments.rounds; ++index) {
    auto& round = rounds[index];
    quietFor(round.quiet, arguments.quietSeconds);
    countLines(round.quiet, log.newLines());
    const auto result = flooding(round.flood);
    if (!result) {
      std::fprintf(stderr, "the flood of round %d did not report\n", index + 1);
      return 1;
    }
    round.result = *result;
    // The last fallbacks' lines may come just after the last launch was answered.
    std::this_thread::sleep_for(1s);
    countLines(round.flood, log.newLines());

    std::printf("round %d: quiet %.1f s (load %s), flood %.1f s (load %s)\n", index + 1,
                round.quiet.seconds, round.quiet.load.c_str(), round.flood.seconds,
                round.flood.load.c_str());
    std::printf(
        "  flood: %d of %d ran, %d refused, %d failed otherwise; launched in %.1f s, all "
        "answered in %.1f s; its launches used %.1f processor seconds; qeld's lines:\n",
        round.result.ran, arguments.launches, round.result.refused, round.result.failed,
        round.result.launchedIn, round.result.answeredIn, round.result.processorSeconds);
    printLines(round.flood);
    if (std::any_of(round.quiet.lines.begin(), round.quiet.lines.end(),
                    [](int n) { return n > 0; })) {
      std::printf("  qeld's lines in the quiet phase:\n");
      printLines(round.quiet);
    }
    std::printf("  ms, exec to exit: median, p99, max (launches)\n");
    printFigures("root", round.quiet.root.ms, round.flood.root.ms);
    printFigures("other user", round.quiet.other.ms, round.flood.other.ms);
    std::printf(
        "  slowest during the flood at %.1f s (root) and %.1f s (other user); refused: "
        "root %d and %d, other user %d and %d (quiet, flood)\n",
        round.flood.root.slowestAt, round.flood.other.slowestAt, round.quiet.root.refused,
        round.flood.root.refused, round.quiet.other.refused, round.flood.other.refused);

    if (!arguments.bare) continue;
    qeld.reset();
    quietFor(round.bareQuiet, launchingFor);
    const auto bare = flooding(round.bareFlood);
    if (!bare) {
      std::fprintf(stderr, "the bare flood of round %d did not report\n", index + 1);
      return 1;
    }
    round.bare = *bare;
    std::printf(
        "  qeld stopped: quiet %.1f s (load %s), flood %.1f s (load %s), %d of %d ran, its "
        "launches used %.1f processor seconds\n",
        round.bareQuiet.seconds, round.bareQuiet.load.c_str(), round.bareFlood.seconds,
        round.bareFlood.load.c_str(), round.bare.ran, arguments.launches,
        round.bare.processorSeconds);
    printFigures("root", round.bareQuiet.root.ms, round.bareFlood.root.ms);
    printFigures("other user", round.bareQuiet.other.ms, round.bareFlood.other.ms);
    qeld = startQeld();
    if (!qeld) return 1;
  }

  Latencies quietRoot, quietOther, floodRoot, floodOther;
  Latencies bareQuietRoot, bareQuietOther, bareFloodRoot, bareFloodOther;
  int ran = 0;
  for (const auto& round : rounds) {
    quietRoot.addAll(round.quiet.root);
    quietOther.addAll(round.quiet.other);
    floodRoot.addAll(round.flood.root);
    floodOther.addAll(round.flood.other);
    bareQuietRoot.addAll(round.bareQuiet.root);
    bareQuietOther.addAll(round.bareQuiet.other);
    bareFloodRoot.addAll(round.bareFlood.root);
    bareFloodOther.addAll(round.bareFlood.other);
    ran += round.result.ran;
  }
  std::printf("\nall %d rounds: %d of %d held launches ran\n", arguments.rounds, ran,
              arguments.launches * arguments.rounds);
  std::printf("ms, exec to exit: median, p99, max (launches), over the whole flood:\n");
  printFigures("root", quietRoot.ms, floodRoot.ms);
  printFigures("other user", quietOther.ms, floodOther.ms);
  std::printf("the same over the flood's launching window (its first %.1f s) alone:\n",
              launchingFor);
  printFigures("root", quietRoot.ms, floodRoot.launchingMs);
  printFigures("other user", quietOther.ms, floodOther.launchingMs);
  if (arguments.bare) {
    std::printf("qeld stopped, the same flood running its programs:\n");
    printFigures("root", bareQuietRoot.ms, bareFloodRoot.ms);
    printFigures("other user", bareQuietOther.ms, bareFloodOther.ms);
  }
  std::printf("load average at end: %s\n", bench::loadAverage().c_str());
  return ran == 0 ? 0 : 1;
}
