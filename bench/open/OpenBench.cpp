// Open cost under the installer-open client, against bare opens in the same run. Each round
// times open + close of a small file on a tmpfs mounted for the bench, N times, by this
// process, in each mode in turn (bare, ours, fapolicyd when asked, bare again), so a noisy
// machine hurts all modes alike. "Ours" is a runner process holding the installer-open client
// subscribed on that tmpfs, as the service holds it while an Installer is present: every open
// there waits for the client's reader, which lets through at once any opener that is not the
// Installer. Reported: the min and median time per open of each mode, its ratio to bare, our
// overhead against fapolicyd's, and what the runner's client saw.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/FapolicydSession.h"
#include "bench/support/RunnerProcess.h"
#include "bench/support/Series.h"
#include "extension/endpointsecurity/QELAuthOpenESClient.h"
#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "testing/support/ScratchTmpfs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Series;

// Microseconds per open and close of `file`, `opens` times.
double timeOpens(const std::string& file, int opens) {
  const auto start = Clock::now();
  for (int i = 0; i < opens; ++i) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror("open");
      std::exit(1);
    }
    ::close(fd);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / opens;
}

// The runner: holds the installer-open client subscribed on `mount` until SIGTERM, then prints
// what its client saw.
int runRunner(const std::string& mount, int readyFd) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const auto opens = qel::QELAuthOpenESClient::create(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto client = platform::es::FanotifyClient::create(std::move(handler), {},
                                                           platform::es::FanotifyOptions{{mount}});
        if (!client) return std::unexpected(client.error());
        return std::move(*client);
      },
      {});
  if (!opens->isValid()) return 1;
  opens->subscribe();
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) return 1;
  int signal = 0;
  sigwait(&stop, &signal);
  const auto statistics = opens->client()->statistics();
  std::printf("delivered=%llu let-through=%llu deadline=%llu\n",
              static_cast<unsigned long long>(statistics.delivered),
              static_cast<unsigned long long>(statistics.answeredMuted),
              static_cast<unsigned long long>(statistics.answeredAtDeadline));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--runner")
    return runRunner(argv[2], std::atoi(argv[3]));

  int opens = 20000;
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
  if (numbers.size() > 0) opens = std::max(1, std::atoi(numbers[0].c_str()));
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
    std::fprintf(stderr, "open bench needs a tmpfs: %s\n", scratch.error().c_str());
    return 2;
  }
  const auto file = ((*scratch)->path() / "small.txt").string();
  std::ofstream(file) << "a small file\n";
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
  timeOpens(file, opens / 10 + 1);  // warm the caches
  for (int round = 0; round < rounds; ++round) {
    results["bare"].add(timeOpens(file, opens));

    const auto runner = bench::RunnerProcess::start(self, (*scratch)->path().string());
    if (!runner) {
      std::fprintf(stderr,
                   "the runner did not start (fanotify and the process connector need root)\n");
      return 2;
    }
    results["ours"].add(timeOpens(file, opens));
    runnerLines.push_back(runner->stop());

    if (fapolicyd) {
      if (auto started = fapolicyd->start(); !started) {
        std::fprintf(stderr, "fapolicyd: %s\n", started.error().c_str());
        return 2;
      }
      results["fapolicyd"].add(timeOpens(file, opens));
      fapolicyd->stop();
    }
    results["bare again"].add(timeOpens(file, opens));
  }

  std::printf("%d opens per round, %d rounds; microseconds per open\n", opens, rounds);
  auto bare = results["bare"].values;
  bare.insert(bare.end(), results["bare again"].values.begin(), results["bare again"].values.end());
  const Series bareAll{bare};
  for (const auto& [mode, series] : results) {
    std::printf("%-12s min %8.2f  median %8.2f  ratio to bare: min %.3f  median %.3f\n",
                mode.c_str(), series.min(), series.median(), series.min() / bareAll.min(),
                series.median() / bareAll.median());
  }
  if (results.contains("fapolicyd")) {
    // Time added per open, ours over fapolicyd's.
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
