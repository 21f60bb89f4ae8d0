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

#include "bench/support/AgainstBare.h"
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

  std::string file;
  return bench::runAgainstBare(argc, argv,
                               {"open bench", "open_bench", "open", 20000,
                                [&file](const fs::path& mount) {
                                  file = (mount / "small.txt").string();
                                  std::ofstream(file) << "a small file\n";
                                },
                                [&file](int opens) { return timeOpens(file, opens); }});
}
