// Launch cost under launch decisions, against bare launches in the same run. Every experiment
// runs in rounds, and each round times its work in each mode in turn (bare, the floor when
// asked, ours, fapolicyd when asked, bare again), so a noisy machine hurts all modes alike. All
// launches are of programs on file systems mounted for the bench: a tmpfs, and an ext4 image on
// a loop device (the file system programs live on, where digests are reused); every experiment
// runs on each. "The floor" is the least any responder costs: a process that marks the mount
// for launches and answers each "allow" at once. "Ours" is a runner process with the service's
// launch path: the fanotify client marking only that file system, the launch manager, and the
// execution controller over
// the shared policy set (testing/support/MixedPolicySet, 1,000 policies unless told, for all
// processes, none matching: every launch is evaluated, answered 22 and recorded as a known file
// in the event database).
//
// Experiments (all unless some are named):
// - repeat: spawn + exec + wait of one copy of /bin/true, N times; and of a static program
//   without the C library (the stamp program), N times;
// - first: each launch a different file (N copies of /bin/true made before the mode's timing);
// - parallel: 1, 4 and 8 launcher processes at once, each launching its own copy N times:
//   launches per second;
// - breakdown: where one launch of the stamp program goes, from the execve call to the event
//   read by the runner's reader, handed to the manager, the decision's start, the answer
//   written, and execve's return (the stamp program's first instruction); bare call to return
//   for scale. With it, every ours mode reports the runner's CPU time, context switches, reader
//   wake-ups and messages per launch, and the launcher's context switches against bare.
// Reported: min and median of each mode, its ratio to bare and its overhead over bare and over
// the floor, our overhead against fapolicyd's, the machine's load average, and the runner's line.
// With floor-work, the floor computes that many microseconds before each answer, as a decision
// would: what time spent before the answer costs a launch on this machine, wake-ups included.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/AgainstBare.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/FapolicydSession.h"
#include "bench/support/LoadAverage.h"
#include "bench/support/LoadedPolicySet.h"
#include "bench/support/RunnerProcess.h"
#include "bench/support/Series.h"
#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "extension/app/testing/InProcessApplication.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "testing/support/ScratchExt4.h"
#include "testing/support/ScratchTmpfs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::Series;

struct Arguments {
  int launches = 2000;
  int rounds = 5;
  int policies = 1000;
  int floorWork = 0;  // microseconds of work before each of the floor's answers
  bool fapolicyd = false;
  bool floor = false;
  std::set<std::string> fileSystems;  // "tmpfs", "ext4"
  std::set<std::string> experiments;
};

// Exits 2 with the usage on anything it does not take, before anything is mounted.
Arguments readArguments(int argc, char** argv) {
  const auto given = bench::readBenchArguments(
      argc, argv, "exec_bench",
      "Times launches on a tmpfs and an ext4 image it mounts: bare, under the minimal responder\n"
      "when asked, under the service's launch decisions, under fapolicyd (permissive) when\n"
      "asked, and bare again, in alternating rounds. Needs root. With no experiment named, all\n"
      "four run; with no file system named, both.",
      {{"launches", "launches per round and mode, per launcher in --parallel", 2000},
       {"rounds", "rounds of each experiment", 5},
       {"policies", "policies of the shared set the runner loads", 1000},
       {"floor-work", "microseconds the floor computes before each answer (with --floor)", 0, 0}},
      {{"--fapolicyd", "also time every experiment under fapolicyd"},
       {"--floor", "also time every experiment under a responder that only answers \"allow\""},
       {"--tmpfs", "launch from the tmpfs"},
       {"--ext4", "launch from the ext4 image"},
       {"--repeat", "repeated launches of one copy of /bin/true and of a static program"},
       {"--first", "first launches: every launch a fresh copy of /bin/true"},
       {"--parallel", "1, 4 and 8 launchers at once, each with its own copy: launches per second"},
       {"--breakdown", "where one launch's time goes, stage by stage, and context switches"}});
  Arguments arguments;
  arguments.launches = static_cast<int>(given.numbers[0]);
  arguments.rounds = static_cast<int>(given.numbers[1]);
  arguments.policies = static_cast<int>(given.numbers[2]);
  arguments.floorWork = static_cast<int>(given.numbers[3]);
  arguments.fapolicyd = given.has("--fapolicyd");
  arguments.floor = given.has("--floor");
  for (const char* fileSystem : {"tmpfs", "ext4"})
    if (given.has(std::string("--") + fileSystem)) arguments.fileSystems.insert(fileSystem);
  if (arguments.fileSystems.empty()) arguments.fileSystems = {"tmpfs", "ext4"};
  for (const char* experiment : {"repeat", "first", "parallel", "breakdown"})
    if (given.has(std::string("--") + experiment)) arguments.experiments.insert(experiment);
  if (arguments.experiments.empty())
    arguments.experiments = {"repeat", "first", "parallel", "breakdown"};
  return arguments;
}

// ---- Launching ----------------------------------------------------------------------------

void launchAndWait(const std::string& program) {
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "spawn of %s failed\n", program.c_str());
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Microseconds per launch of the programs, in their order.
double timeLaunches(const std::vector<std::string>& programs) {
  const auto start = Clock::now();
  for (const auto& program : programs) launchAndWait(program);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(programs.size());
}

// Launches per second of one launcher process per program, each launching its own program
// `each` times, all started at once.
double launchesPerSecond(const std::vector<std::string>& programs, int each) {
  int start[2];
  if (::pipe2(start, O_CLOEXEC) != 0) std::exit(1);
  std::vector<pid_t> launchers;
  for (const auto& program : programs) {
    const pid_t child = ::fork();
    if (child == 0) {
      char go = 0;
      if (::read(start[0], &go, 1) != 1) ::_exit(1);
      for (int i = 0; i < each; ++i) launchAndWait(program);
      ::_exit(0);
    }
    launchers.push_back(child);
  }
  ::close(start[0]);
  const std::string go(programs.size(), 'g');
  const auto began = Clock::now();
  if (::write(start[1], go.data(), go.size()) != static_cast<ssize_t>(go.size())) std::exit(1);
  ::close(start[1]);
  for (const auto launcher : launchers) ::waitpid(launcher, nullptr, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return static_cast<double>(programs.size()) * each / seconds;
}

fs::path copyOf(const fs::path& source, const fs::path& target) {
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  return target;
}

std::vector<std::string> freshCopies(const fs::path& folder, const fs::path& source, int count) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<std::string> copies;
  for (int i = 0; i < count; ++i)
    copies.push_back(copyOf(source, folder / ("true-" + std::to_string(i))).string());
  return copies;
}

// One launch of the stamp program: when execve was called and when the program's first
// instruction ran (CLOCK_MONOTONIC, the clock the runner stamps with), and its pid.
struct StampedLaunch {
  pid_t pid = 0;
  Clock::time_point called;
  Clock::time_point returned;
};

StampedLaunch launchStamped(const std::string& program, std::int64_t* calledAt) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) std::exit(1);
  StampedLaunch launch;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe[1], 3);  // without close-on-exec
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    *calledAt = Clock::now().time_since_epoch().count();
    ::execve(program.c_str(), argv, environ);
    ::_exit(127);
  }
  ::close(pipe[1]);
  std::int64_t stamp[2] = {0, 0};
  const bool read = ::read(pipe[0], stamp, sizeof stamp) == sizeof stamp;
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  if (!read) {
    std::fprintf(stderr, "the stamp program wrote no time\n");
    std::exit(1);
  }
  launch.pid = child;
  launch.called = Clock::time_point(Clock::duration(*calledAt));
  launch.returned =
      Clock::time_point(std::chrono::seconds(stamp[0]) + std::chrono::nanoseconds(stamp[1]));
  return launch;
}

// Context switches of this process and of its waited-for children so far.
long contextSwitches() {
  long total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += usage.ru_nvcsw + usage.ru_nivcsw;
  }
  return total;
}

// User and system CPU time of a process's usage, in microseconds.
double cpuMicros(const rusage& usage) {
  const auto micros = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// ---- The runner ---------------------------------------------------------------------------

// The stages of one decided launch, as the runner saw them.
struct RunnerStamps {
  Clock::time_point read, handed, started, answered, ended;
};

// The runner: decides launches on `mount` until SIGTERM, then prints its statistics as one line
// of name=value pairs, and, with a stamp file, each decided launch's stages to it.
int runRunner(const std::string& mount, int readyFd, int policyCount, const std::string& stamps) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const auto policies = bench::LoadedPolicySet::load(policyCount, /*forAllProcesses=*/true);
  // From the policies' load to launches being taken: the load itself (without the fixture's
  // writing of the database) and the event database's opening and the client's subscription.
  const auto subscribing = Clock::now();
  const auto events =
      qel::QELEventController::create(qel::QELEventController::defaultDatabasePath());
  if (!events) return 1;
  // Launches handed to the manager, by pid, until their decision takes them (only when stages
  // are asked for: the other experiments time the service without the bench's bookkeeping).
  const bool stamping = !stamps.empty();
  std::mutex stagesMutex;
  std::map<pid_t, std::pair<platform::es::MessageRef, Clock::time_point>> handed;
  std::vector<std::pair<pid_t, RunnerStamps>> stages;
  // The decision itself timed around qeld's own dispatcher: evaluation, actions, answer and
  // known-file record. Made before the application, so it outlives every decision: launches
  // from the mount may still come while the runner ends.
  bench::Series decisions;
  const auto application = qel_testing::InProcessApplication::start(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto stamped = [&, handler](platform::es::Client& client,
                                    const platform::es::MessageRef& message) {
          if (stamping && message->eventType() == platform::es::EventType::AuthExec) {
            std::lock_guard lock(stagesMutex);
            handed[message->process().pid] = {message, Clock::now()};
          }
          handler(client, message);
        };
        auto client = platform::es::FanotifyClient::create(std::move(stamped), {},
                                                           platform::es::FanotifyOptions{{mount}});
        if (!client) return std::unexpected(client.error());
        return std::move(*client);
      },
      qel::QELExecutionController::Options{policies->config.get(), events.get()},
      {.exitProcess = [](int status) { std::_Exit(status); }});
  if (!application) return 1;
  const double readyMs =
      policies->loadSeconds * 1e3 +
      std::chrono::duration<double, std::milli>(Clock::now() - subscribing).count();
  const auto& manager = (*application)->eventProvider();
  manager->listenForDecisionRequests(
      [&](qel::DecisionMessage message) {
        const auto started = Clock::now();
        (*application)->evaluate(message);
        const auto ended = Clock::now();
        std::lock_guard lock(stagesMutex);
        decisions.add(std::chrono::duration<double, std::micro>(ended - started).count());
        const auto launch = handed.find(message.pid);
        if (launch == handed.end()) return;
        const auto& [held, at] = launch->second;
        stages.push_back(
            {message.pid,
             {held->readAt(), at, started, held->answeredAt().value_or(ended), ended}});
        handed.erase(launch);
      },
      qel::QELEventProvider::Waits::HandsOnWaits);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto clientBefore = manager->client().statistics();
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) return 1;
  int signal = 0;
  sigwait(&stop, &signal);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const auto statistics = manager->client().statistics();
  std::lock_guard lock(stagesMutex);
  std::printf(
      "delivered=%llu deadline=%llu wakeups=%llu switches=%ld cpu_us=%.0f decisions=%zu "
      "decision_min=%.0f decision_median=%.0f load_ms=%.0f ready_ms=%.0f\n",
      static_cast<unsigned long long>(statistics.delivered - clientBefore.delivered),
      static_cast<unsigned long long>(statistics.answeredAtDeadline),
      static_cast<unsigned long long>(statistics.readerWakeups - clientBefore.readerWakeups),
      (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw),
      cpuMicros(after) - cpuMicros(before), decisions.values.size(),
      decisions.empty() ? 0.0 : decisions.min(), decisions.empty() ? 0.0 : decisions.median(),
      policies->loadSeconds * 1e3, readyMs);
  std::fflush(stdout);
  if (!stamps.empty()) {
    std::ofstream out(stamps);
    for (const auto& [pid, stage] : stages)
      out << pid << ' ' << stage.read.time_since_epoch().count() << ' '
          << stage.handed.time_since_epoch().count() << ' '
          << stage.started.time_since_epoch().count() << ' '
          << stage.answered.time_since_epoch().count() << ' '
          << stage.ended.time_since_epoch().count() << '\n';
  }
  return 0;
}

// The floor: marks the mount for launches and answers every one "allow" at once, or after
// `workMicros` of computing, on one thread, until SIGTERM ends it.
int runFloor(const std::string& mount, int readyFd, int workMicros) {
  const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (group < 0 || ::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM,
                                   AT_FDCWD, mount.c_str()) != 0)
    return 1;
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) return 1;
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    const auto count = ::read(group, buffer, sizeof buffer);
    if (count <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    auto remaining = static_cast<int>(count);
    for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining)) {
      if (event->fd < 0) continue;
      // Computing, not sleeping: the thread holds its CPU as a decision does.
      for (const auto until = Clock::now() + std::chrono::microseconds(workMicros);
           Clock::now() < until;) {
      }
      const fanotify_response response{event->fd, FAN_ALLOW};
      if (::write(group, &response, sizeof response) != sizeof response) return 1;
      ::close(event->fd);
    }
  }
}

// The runner's line as numbers by name.
std::map<std::string, double> figuresOf(const std::string& line) {
  std::map<std::string, double> figures;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const auto equals = word.find('=');
    if (equals != std::string::npos)
      figures[word.substr(0, equals)] = std::strtod(word.c_str() + equals + 1, nullptr);
  }
  return figures;
}

// ---- Rounds -------------------------------------------------------------------------------

// One experiment: what a mode's timing needs laid out (outside the timing, before any runner
// or fapolicyd starts), and the timing itself. `higherIsBetter`: figures are rates.
struct Experiment {
  std::string name;
  std::string unit;
  bool higherIsBetter = false;
  int launchesPerTiming = 0;  // for the runner's figures per launch
  std::function<void()> prepare;
  std::function<double()> time;
};

struct Bench {
  Arguments arguments;
  std::string self;
  fs::path mount;
  std::string fileSystem;  // the name of the one mounted there
  std::unique_ptr<bench::FapolicydSession> fapolicyd;

  std::optional<bench::RunnerProcess> startFloor() const {
    return bench::RunnerProcess::start(self, mount.string(),
                                       {"floor", std::to_string(arguments.floorWork)});
  }

  std::optional<bench::RunnerProcess> startRunner(const std::string& stamps = {}) const {
    std::vector<std::string> extra = {std::to_string(arguments.policies)};
    if (!stamps.empty()) extra.push_back(stamps);
    return bench::RunnerProcess::start(self, mount.string(), extra);
  }

  // Rounds of the experiment in every mode; prints its table.
  void run(const Experiment& experiment) {
    std::map<std::string, Series> results;
    std::map<std::string, Series> perLaunch;  // the runner's figures, per launch
    Series switchesBare, switchesOurs;
    std::map<std::string, Series> startup;  // the runner's load, and load to subscription
    std::vector<std::string> runnerLines;
    for (int round = 0; round < arguments.rounds; ++round) {
      experiment.prepare();
      auto switches = contextSwitches();
      results["bare"].add(experiment.time());
      switchesBare.add(static_cast<double>(contextSwitches() - switches) /
                       experiment.launchesPerTiming);

      if (arguments.floor) {
        experiment.prepare();
        const auto floor = startFloor();
        if (!floor) {
          std::fprintf(stderr, "the floor's responder did not start (fanotify needs root)\n");
          std::exit(2);
        }
        results["floor"].add(experiment.time());
        floor->stop();
      }

      experiment.prepare();
      const auto runner = startRunner();
      if (!runner) {
        std::fprintf(stderr,
                     "the runner did not start (fanotify and the process connector need root)\n");
        std::exit(2);
      }
      switches = contextSwitches();
      results["ours"].add(experiment.time());
      switchesOurs.add(static_cast<double>(contextSwitches() - switches) /
                       experiment.launchesPerTiming);
      const auto line = runner->stop();
      runnerLines.push_back(line);
      const auto figures = figuresOf(line);
      for (const char* name : {"delivered", "wakeups", "switches", "cpu_us"})
        if (figures.contains(name))
          perLaunch[name].add(figures.at(name) / experiment.launchesPerTiming);
      for (const char* name : {"load_ms", "ready_ms"})
        if (figures.contains(name)) startup[name].add(figures.at(name));

      if (fapolicyd) {
        experiment.prepare();
        if (auto started = fapolicyd->start(); !started) {
          std::fprintf(stderr, "fapolicyd: %s\n", started.error().c_str());
          std::exit(2);
        }
        results["fapolicyd"].add(experiment.time());
        fapolicyd->stop();
      }
      experiment.prepare();
      results["bare again"].add(experiment.time());
    }

    std::printf("\n== %s, %s: %d rounds, %s; load average %s\n", experiment.name.c_str(),
                fileSystem.c_str(), arguments.rounds, experiment.unit.c_str(),
                bench::loadAverage().c_str());
    auto bare = results["bare"].values;
    bare.insert(bare.end(), results["bare again"].values.begin(),
                results["bare again"].values.end());
    const Series bareAll{bare};
    // For rates the best figure is the highest.
    const auto best = [&](const Series& series) {
      return experiment.higherIsBetter ? series.max() : series.min();
    };
    for (const auto& [mode, series] : results) {
      std::printf("%-12s best %10.2f  median %10.2f  ratio to bare: best %.3f  median %.3f\n",
                  mode.c_str(), best(series), series.median(), best(series) / best(bareAll),
                  series.median() / bareAll.median());
    }
    if (!experiment.higherIsBetter) {
      // What each mode adds per launch, over bare and over the floor (best rounds; medians).
      for (const auto& [mode, series] : results) {
        if (mode.starts_with("bare")) continue;
        std::printf("%-12s adds over bare: best %8.2f  median %8.2f", mode.c_str(),
                    best(series) - best(bareAll), series.median() - bareAll.median());
        if (results.contains("floor") && mode != "floor")
          std::printf("   over the floor: best %8.2f  median %8.2f",
                      best(series) - best(results["floor"]),
                      series.median() - results["floor"].median());
        std::printf("\n");
      }
    }
    if (results.contains("fapolicyd")) {
      if (experiment.higherIsBetter) {
        std::printf("ours / fapolicyd (rate): best %.2f  median %.2f\n",
                    best(results["ours"]) / best(results["fapolicyd"]),
                    results["ours"].median() / results["fapolicyd"].median());
      } else {
        bench::printOverheadAgainstFapolicyd(results["ours"], results["fapolicyd"], bareAll);
      }
    }
    std::printf("per launch: launcher context switches bare %.2f, ours %.2f (medians)\n",
                switchesBare.median(), switchesOurs.median());
    for (const auto& [name, series] : perLaunch)
      std::printf("per launch: runner %s min %.2f median %.2f\n", name.c_str(), series.min(),
                  series.median());
    for (const auto& [name, series] : startup)
      std::printf("runner %s (%d policies) min %.0f median %.0f\n", name.c_str(),
                  arguments.policies, series.min(), series.median());
    for (const auto& line : runnerLines) std::printf("runner: %s\n", line.c_str());
    std::fflush(stdout);
  }

  // Launches of the stamp program under ours, stage by stage, with bare launches around them.
  void breakdown(const std::string& stamp) {
    auto* calledAt = static_cast<std::int64_t*>(::mmap(
        nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const auto stampsFile = (mount / "stages.txt").string();
    std::map<std::string, Series> stages;
    Series bareTotal;
    const auto micros = [](Clock::duration duration) {
      return std::chrono::duration<double, std::micro>(duration).count();
    };
    for (int round = 0; round < arguments.rounds; ++round) {
      for (int i = 0; i < arguments.launches; ++i) {
        const auto launch = launchStamped(stamp, calledAt);
        bareTotal.add(micros(launch.returned - launch.called));
      }
      const auto runner = startRunner(stampsFile);
      if (!runner) std::exit(2);
      std::map<pid_t, StampedLaunch> launches;
      for (int i = 0; i < arguments.launches; ++i) {
        const auto launch = launchStamped(stamp, calledAt);
        launches[launch.pid] = launch;
      }
      runner->stop();
      std::ifstream in(stampsFile);
      pid_t pid = 0;
      Clock::rep read, handed, started, answered, ended;
      while (in >> pid >> read >> handed >> started >> answered >> ended) {
        const auto found = launches.find(pid);
        if (found == launches.end()) continue;
        const auto at = [](Clock::rep count) { return Clock::time_point(Clock::duration(count)); };
        const auto& launch = found->second;
        stages["1 execve call -> event read"].add(micros(at(read) - launch.called));
        stages["2 event read -> handed to manager"].add(micros(at(handed) - at(read)));
        stages["3 handed -> decision start"].add(micros(at(started) - at(handed)));
        stages["4 decision start -> answer written"].add(micros(at(answered) - at(started)));
        stages["5 answer written -> execve return"].add(micros(launch.returned - at(answered)));
        stages["6 answer written -> decision end"].add(micros(at(ended) - at(answered)));
        stages["total, execve call -> return"].add(micros(launch.returned - launch.called));
      }
    }
    ::munmap(calledAt, sizeof(std::int64_t));
    std::printf(
        "\n== breakdown, %s: %d launches of the static stamp program per round, %d rounds; "
        "load average %s\n",
        fileSystem.c_str(), arguments.launches, arguments.rounds, bench::loadAverage().c_str());
    std::printf("%-40s %9s %9s %9s\n", "stage (microseconds)", "min", "median", "p90");
    for (const auto& [name, series] : stages)
      std::printf("%-40s %9.1f %9.1f %9.1f\n", name.c_str(), series.min(), series.median(),
                  series.quantile(0.9));
    std::printf("%-40s %9.1f %9.1f %9.1f\n", "bare, execve call -> return", bareTotal.min(),
                bareTotal.median(), bareTotal.quantile(0.9));
    std::fflush(stdout);
  }
};

// Mounts a scratch file system of the bench and names it among the mounts; false, saying why,
// when it cannot.
template <typename Scratch>
bool mountScratch(std::unique_ptr<Scratch>& scratch, const char* name,
                  std::vector<std::pair<std::string, fs::path>>& mounts) {
  auto mounted = Scratch::mount();
  if (!mounted) {
    std::fprintf(stderr, "exec bench needs a scratch %s: %s\n", name, mounted.error().c_str());
    return false;
  }
  scratch = std::move(*mounted);
  mounts.emplace_back(name, scratch->path());
  return true;
}

// Lays out the programs on the mounted file system and runs the experiments asked for there.
void runOn(Bench& bench) {
  const auto& arguments = bench.arguments;
  const fs::path stampSource(ZV_EXEC_STAMP);
  const auto trueCopy = copyOf("/bin/true", bench.mount / "true").string();
  const auto stampCopy = copyOf(stampSource, bench.mount / "stamp").string();
  if (bench.fapolicyd) bench.fapolicyd->watch(bench.mount);
  std::printf("\n==== launches from %s\n", bench.fileSystem.c_str());
  timeLaunches(std::vector<std::string>(arguments.launches / 10 + 1, trueCopy));  // warm up

  const auto& experiments = arguments.experiments;
  const int launches = arguments.launches;
  if (experiments.contains("repeat")) {
    for (const auto& [name, program] :
         {std::pair{"repeat /bin/true", trueCopy}, std::pair{"repeat static program", stampCopy}}) {
      const std::vector<std::string> programs(launches, program);
      bench.run({name, "microseconds per launch", false, launches, [] {},
                 [&programs] { return timeLaunches(programs); }});
    }
  }
  if (experiments.contains("first")) {
    std::vector<std::string> copies;
    bench.run({"first launches of fresh copies of /bin/true", "microseconds per launch", false,
               launches,
               [&] { copies = freshCopies(bench.mount / "fresh", "/bin/true", launches); },
               [&copies] { return timeLaunches(copies); }});
    fs::remove_all(bench.mount / "fresh");
  }
  if (experiments.contains("parallel")) {
    for (const int width : {1, 4, 8}) {
      std::vector<std::string> programs;
      for (int i = 0; i < width; ++i)
        programs.push_back(
            copyOf("/bin/true", bench.mount / ("launcher-" + std::to_string(i))).string());
      bench.run({std::to_string(width) + " launchers at once", "launches per second", true,
                 launches * width, [] {},
                 [&programs, launches] { return launchesPerSecond(programs, launches); }});
    }
  }
  if (experiments.contains("breakdown")) bench.breakdown(stampCopy);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--runner" && std::string(argv[4]) == "floor")
    return runFloor(argv[2], std::atoi(argv[3]), std::atoi(argv[5]));
  if (argc >= 5 && std::string(argv[1]) == "--runner")
    return runRunner(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc > 5 ? argv[5] : "");

  Bench bench{readArguments(argc, argv)};
  // Descriptor 3 is where the stamp program writes: a launch that is not stamped writes nothing
  // anywhere that matters.
  if (const int null = ::open("/dev/null", O_WRONLY); null >= 0 && null != 3) {
    ::dup2(null, 3);
    ::close(null);
  }
  const auto& arguments = bench.arguments;
  if (arguments.fapolicyd) {
    // Before any mount of the bench: fapolicyd only ever sees this process's own mounts.
    if (auto isolated = bench::FapolicydSession::isolateMounts(); !isolated) {
      std::fprintf(stderr, "fapolicyd: %s\n", isolated.error().c_str());
      return 2;
    }
  }
  std::unique_ptr<testing_support::ScratchTmpfs> tmpfs;
  std::unique_ptr<testing_support::ScratchExt4> ext4;
  std::vector<std::pair<std::string, fs::path>> mounts;
  if (arguments.fileSystems.contains("tmpfs") && !mountScratch(tmpfs, "tmpfs", mounts)) return 2;
  if (arguments.fileSystems.contains("ext4") && !mountScratch(ext4, "ext4", mounts)) return 2;
  bench.self = fs::read_symlink("/proc/self/exe").string();
  if (arguments.fapolicyd) {
    auto session = bench::FapolicydSession::prepare(mounts.front().second);
    if (!session) {
      std::fprintf(stderr, "fapolicyd: %s\n", session.error().c_str());
      return 2;
    }
    bench.fapolicyd = std::move(*session);
  }
  std::printf("exec bench: %d launches per round, %d rounds, %d policies; load average %s\n",
              arguments.launches, arguments.rounds, arguments.policies,
              bench::loadAverage().c_str());
  if (arguments.floor && arguments.floorWork > 0)
    std::printf("the floor computes %d microseconds before each answer\n", arguments.floorWork);
  for (const auto& [name, mount] : mounts) {
    bench.fileSystem = name;
    bench.mount = mount;
    runOn(bench);
  }
  return 0;
}
