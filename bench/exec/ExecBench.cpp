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

#include "bench/support/AgainstBare.h"
#include "bench/support/LoadedPolicySet.h"
#include "bench/support/Series.h"
#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "extension/app/testing/InProcessApplication.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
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
  const auto application = qel_testing::InProcessApplication::start(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto client = platform::es::FanotifyClient::create(std::move(handler), {},
                                                           platform::es::FanotifyOptions{{mount}});
        if (!client) return std::unexpected(client.error());
        return std::move(*client);
      },
      qel::QELExecutionController::Options{policies->config.get(), events.get()},
      {.exitProcess = [](int status) { std::_Exit(status); }});
  if (!application) return 1;
  const auto& manager = (*application)->eventProvider();
  // The decision itself timed around qeld's own dispatcher: evaluation, actions, answer and
  // known-file record.
  std::mutex timesMutex;
  bench::Series decisions;
  manager->listenForDecisionRequests([&](qel::DecisionMessage message) {
    const auto seconds = bench::secondsOf([&] { (*application)->evaluate(message); });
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

  std::string program;
  return bench::runAgainstBare(
      argc, argv,
      {"exec bench", "exec_bench", "launch", 2000,
       [&program](const fs::path& mount) {
         program = (mount / "true").string();
         fs::copy_file("/bin/true", program);
         fs::permissions(program,
                         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
       },
       [&program](int launches) { return timeLaunches(program, launches); }});
}
