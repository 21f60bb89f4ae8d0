// The daemons that serve sockets, stopped by the service manager's SIGTERM: each takes its
// sockets with it, and a socket left behind by a daemon that was killed never keeps the next
// one from starting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "testing/support/AgentCertificates.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads pairs of name and path split at whitespace, so neither may contain a space. A name listed
// twice keeps its last path, and a list that cannot be opened gives an empty map, which shows only
// when the test looks a program up with at().
std::map<std::string, std::string> builtPrograms() {
  std::map<std::string, std::string> programs;
  std::ifstream in(ZV_PROGRAM_LIST);
  for (std::string name, path; in >> name >> path;) programs[name] = path;
  return programs;
}

// A root in which every daemon starts: the agent's configuration with a server and a platform,
// the event database's folder and the certificate's configuration.
void prepareRoot(const fs::path& root) {
  const auto agent = root / "var/lib/velmora/agent";
  fs::create_directories(agent / "Events");
  fs::create_directories(agent / "Certificates");
  fs::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                agent / "Certificates/openssl_self.conf");
  testing_support::writeFile(agent / "agentconfiguration.json",
                             R"({"agentId": "0E0A0051-0000-4000-8000-000000000001",
                                 "platformId": "9A1B2C3D-0000-4000-8000-00000000A001",
                                 "baseUrl": "https://server.example/agent"})");
}

TEST(DaemonStopTest, ADaemonTakesItsSocketsWithItAndAStaleOneNeverStopsTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemons run as root only";
  const struct {
    const char* program;
    std::vector<std::string> sockets;
  } daemons[] = {
      {"zvcored", {"com.velmora.zvcore", "com.velmora.zvcore.client"}},
      {"zvauthhost", {"com.velmora.authorization"}},
      {"zvfileinventoryd", {"com.velmora.zvfileinventory"}},
      {"zveventprocessord", {"com.velmora.zveventprocessor"}},
      {"zvlocalsecurityd", {"com.velmora.zvlocalsecurity"}},
  };
  const auto programs = builtPrograms();
  for (const auto& [program, sockets] : daemons) {
    SCOPED_TRACE(program);
    // A new root for each daemon, so the first start meets no socket from an earlier round.
    testing_support::TempDir root("zvroot");
    prepareRoot(root.path());
    const auto folder = root / "var/run/velmora";
    // Tells only that every socket file exists, not that anything listens behind it. That is
    // enough for a first start in an empty folder, but not once a killed daemon has left its files
    // there.
    const auto serving = [&] {
      for (const auto& socket : sockets)
        if (!fs::exists(folder / socket)) return false;
      return true;
    };
    const auto start = [&] {
      return std::make_unique<testing_support::ChildProcess>(
          std::vector<std::string>{programs.at(program)},
          std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
    };

    auto stopped = start();
    ASSERT_TRUE(testing_support::eventually(serving, 60s)) << stopped->standardError();
    stopped->kill(SIGTERM);
    const auto status = stopped->wait(60s);
    ASSERT_TRUE(status) << stopped->standardError();
    // A daemon that SIGTERM ended by its default action would count as signalled, not exited, and
    // fail here; the exit code itself is left open.
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    for (const auto& socket : sockets) EXPECT_FALSE(fs::exists(folder / socket)) << socket;

    auto killed = start();
    ASSERT_TRUE(testing_support::eventually(serving, 60s)) << killed->standardError();
    // SIGKILL cannot be caught, so the daemon gets no chance to remove its sockets. The wait makes
    // sure it is gone before the next one starts.
    killed->kill(SIGKILL);
    killed->wait(60s);
    ASSERT_TRUE(serving()) << "a killed daemon leaves its sockets";
    auto next = start();
    // The files are already there, so serving() would be true at once. Only a connection tells the
    // new daemon's socket from the stale one, which refuses because no process listens on it.
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          // The stale socket was replaced by a live one.
          for (const auto& socket : sockets) {
            const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The address was zeroed and the last byte is never written, so the path stays
            // terminated.
            std::strncpy(address.sun_path, (folder / socket).c_str(), sizeof address.sun_path - 1);
            // The result is kept so that the probe is closed before the early return; otherwise
            // each retry would leak a descriptor.
            const bool live =
                ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(probe);
            if (!live) return false;
          }
          return true;
        },
        60s))
        << next->standardError();
    next->kill(SIGTERM);
    next->wait(60s);
  }
}

}  // namespace
