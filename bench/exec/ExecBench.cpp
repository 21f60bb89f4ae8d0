// Launch cost under launch decisions, against bare launches in the same run. Each round times
// spawn + exec + wait of a copy of /bin/true on a tmpfs mounted for the bench, N times, in each
// mode in turn (bare, ours, fapolicyd when asked, bare again), so a noisy machine hurts all
// modes alike. "Ours" is a runner process with the service's launch path: the fanotify client
// marking only that tmpfs, the launch manager, and the execution controller over the shared
// 1,000-policy set (testing/support/MixedPolicySet, for all processes, none matching: every
// launch walks every policy, is answered 22 and recorded as a known file in the event database).
// Reported: the min and median per-launch time of each mode, its ratio to bare, our overhead
// against fapolicyd's, and the launches the runner answered by the deadline rule.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/FapolicydSession.h"
#include "bench/support/LoadedPolicySet.h"
#include "bench/support/RunnerProcess.h"
#include "bench/support/Series.h"
#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "extension/endpointsecurity/QELLaunchDecisions.h"
#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "testing/support/ScratchTmpfs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPolicies = 1000;

using bench::Series;

// Microseconds per launch of `program`, `launches` times.
double timeLaunches(const std::string& program, int launches) {
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < launches; ++i) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "spawn failed\n");
      std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / launches;
}

// The runner: decides launches on `mount` until SIGTERM, then prints its statistics.
int runRunner(const std::string& mount, int readyFd) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const auto policies = bench::LoadedPolicySet::load(kPolicies, /*forAllProcesses=*/true);
  const auto events =
      qel::QELEventController::create(qel::QELEventController::defaultDatabasePath());
  if (!events) return 1;
  const auto calls = std::make_shared<qel::QELLaunchDecisions::ControllerCalls>();
  auto manager = qel::QELEndpointSecurityManager::create(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto client = platform::es::FanotifyClient::create(std::move(handler), {},
                                                           platform::es::FanotifyOptions{{mount}});
        if (!client) return std::unexpected(client.error());
        return std::move(*client);
      },
      {calls, {}}, {.exitProcess = [](int status) { std::_Exit(status); }});
  const auto controller = std::make_shared<qel::QELExecutionController>(
      manager, qel::QELExecutionController::Options{policies->config.get(), events.get()});
  calls->attach(controller);
  qel::QELLaunchDecisions::registerServices(controller, events.get());
  // The decision itself timed: evaluation, actions, answer and known-file record.
  std::mutex timesMutex;
  bench::Series decisions;
  manager->listenForDecisionRequests([&, decide = qel::QELLaunchDecisions::decisionCallback(
                                             *manager, controller)](qel::DecisionMessage message) {
    const auto seconds = bench::secondsOf([&] { decide(message); });
    std::lock_guard lock(timesMutex);
    decisions.add(seconds * 1e6);
  });
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) return 1;
  int signal = 0;
  sigwait(&stop, &signal);
  const auto statistics = manager->client().statistics();
  std::lock_guard lock(timesMutex);
  std::printf("delivered=%llu deadline=%llu decisions=%zu decision us min %.0f median %.0f\n",
              static_cast<unsigned long long>(statistics.delivered),
              static_cast<unsigned long long>(statistics.answeredAtDeadline),
              decisions.values.size(), decisions.empty() ? 0.0 : decisions.min(),
              decisions.empty() ? 0.0 : decisions.median());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--runner")
    return runRunner(argv[2], std::atoi(argv[3]));

  int launches = 2000;
  int rounds = 5;
  bool withFapolicyd = false;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--fapolicyd") {
      withFapolicyd = true;
    } else {
      numbers.push_back(argv[i]);
    }
  }
  if (numbers.size() > 0) launches = std::max(1, std::atoi(numbers[0].c_str()));
  if (numbers.size() > 1) rounds = std::max(1, std::atoi(numbers[1].c_str()));

  if (withFapolicyd) {
    // Before any mount of the bench: fapolicyd only ever sees this process's own mounts.
    if (auto isolated = bench::FapolicydSession::isolateMounts(); !isolated) {
      std::fprintf(stderr, "fapolicyd: %s\n", isolated.error().c_str());
      return 2;
    }
  }
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) {
    std::fprintf(stderr, "exec bench needs a tmpfs: %s\n", scratch.error().c_str());
    return 2;
  }
  const auto program = ((*scratch)->path() / "true").string();
  fs::copy_file("/bin/true", program);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto self = fs::read_symlink("/proc/self/exe").string();

  std::unique_ptr<bench::FapolicydSession> fapolicyd;
  if (withFapolicyd) {
    auto session = bench::FapolicydSession::prepare((*scratch)->path());
    if (!session) {
      std::fprintf(stderr, "fapolicyd: %s\n", session.error().c_str());
      return 2;
    }
    fapolicyd = std::move(*session);
  }

  std::map<std::string, Series> results;
  std::vector<std::string> runnerLines;
  timeLaunches(program, launches / 10 + 1);  // warm the page cache and the loader
  for (int round = 0; round < rounds; ++round) {
    results["bare"].values.push_back(timeLaunches(program, launches));

    const auto runner = bench::RunnerProcess::start(self, (*scratch)->path().string());
    if (!runner) {
      std::fprintf(stderr,
                   "the runner did not start (fanotify and the process connector need root)\n");
      return 2;
    }
    results["ours"].values.push_back(timeLaunches(program, launches));
    runnerLines.push_back(runner->stop());

    if (fapolicyd) {
      if (auto started = fapolicyd->start(); !started) {
        std::fprintf(stderr, "fapolicyd: %s\n", started.error().c_str());
        return 2;
      }
      results["fapolicyd"].values.push_back(timeLaunches(program, launches));
      fapolicyd->stop();
    }
    results["bare again"].values.push_back(timeLaunches(program, launches));
  }

  std::printf("%d launches per round, %d rounds; microseconds per launch\n", launches, rounds);
  auto bare = results["bare"].values;
  bare.insert(bare.end(), results["bare again"].values.begin(), results["bare again"].values.end());
  const Series bareAll{bare};
  for (const auto& [mode, series] : results) {
    std::printf("%-12s min %8.1f  median %8.1f  ratio to bare: min %.3f  median %.3f\n",
                mode.c_str(), series.min(), series.median(), series.min() / bareAll.min(),
                series.median() / bareAll.median());
  }
  if (results.contains("fapolicyd")) {
    // Time added per launch, ours over fapolicyd's.
    const auto overhead = [&](const char* mode, auto figure) {
      return figure(results[mode]) / figure(bareAll) - 1.0;
    };
    const auto min = [](const Series& series) { return series.min(); };
    const auto median = [](const Series& series) { return series.median(); };
    std::printf("our overhead against fapolicyd's: min %.2f  median %.2f\n",
                overhead("ours", min) / overhead("fapolicyd", min),
                overhead("ours", median) / overhead("fapolicyd", median));
  }
  for (const auto& line : runnerLines) std::printf("runner: %s\n", line.c_str());
  return 0;
}
