// The enforcement service and the core daemon, both the built programs, in one temporary root
// with the development server: the core daemon stores the server's deny policy and writes the
// configuration, and qeld decides scripted launches from what it wrote. A damaged configuration
// or client item store never leaves qeld without that policy for longer than the core daemon
// takes to put it back.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/server/catalogues/ClientItemType.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "extension/app/tests/QeldChild.h"
#include "platform/files/AtomicFile.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/InstalledAgentPrograms.h"
#include "testing/support/Locations.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TestRoot.h"

namespace qeld_with_core_daemon_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qeld_testing::QeldChild;
using testing_support::ChildProcess;
using testing_support::readFile;

constexpr const char* kPolicy = "0E0A0107-7C1D-4E2B-9A55-000000000107";
constexpr const char* kFilter = "0E0A0108-7C1D-4E2B-9A55-000000000108";
constexpr const char* kAction = "0E0A0109-7C1D-4E2B-9A55-000000000109";
// qeld's watcher and the core daemon's watches short, the policy cycle after the given seconds,
// and a stop of the core daemon waiting so long for the work under way.
std::string timing(int policyCycleSeconds, int orderlyStopSeconds = 30) {
  return fmt::format(R"({{"clientItemPolicyInterval": {}, "eventSourceNotPermittedPause": 0.3,)"
                     R"( "watchdogInterval": 3600, "fileWatcherEventPause": 0.2,)"
                     R"( "clientItemDatabaseWatchPause": 0.1, "agentConfigurationWatchPause": 0.1,)"
                     R"( "orderlyStopLimit": {}}})",
                     policyCycleSeconds, orderlyStopSeconds);
}

class QeldWithCoreDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    auto started = devserver::DevServer::start({.dataFolder = root / "/var/lib/devserver"});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    server->setRegistrationAnswer({.policiesFromItemFolder = true});
    serveDenyPolicy();
    writeReadable(root / "/etc/ssl/certs/ca-certificates.crt",
                  readFile(root / "/var/lib/devserver/pki/dev-ca.pem"));
    testing_support::InstalledAgentPrograms::install(root.path());
    const auto tool = root / std::string(zv::Constants::File::xmlSecTool);
    fs::create_directories(tool.parent_path());
    fs::copy_file(ZV_XMLSECTOOL, tool);
    const auto certificates = agentDirectory / "Certificates";
    fs::create_directories(certificates);
    fs::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                  certificates / "openssl_self.conf");
    writeReadable(
        agentDirectory / "agentconfiguration.json",
        nlohmann::json{{"baseUrl", server->baseUrl()}, {"installCode", "FLOW-CODE"}}.dump());
    fs::create_directories(denied);
    program = denied / "tool";
    writeReadable(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    // The timing, as every start of qeld writes it.
    QeldChild::writeSetting(root.path(), "timing.json",
                            timing(policyCycleSeconds, orderlyStopSeconds));
  }

  void TearDown() override {
    qeld.reset();
    if (script >= 0) ::close(script);
    if (core) {
      if (HasFailure()) std::cerr << "zvcored:\n" << coreLog() << "\n";
      stopCore();
    }
  }

  static void writeReadable(const fs::path& file, const std::string& text) {
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  }

  static std::string sample(const char* name) {
    return readFile(testing_support::sourceDirectory() / "testing/demo/clientitems" / name);
  }
  void servePolicy(const std::string& xml) {
    server->clientItems().put({.itemId = kPolicy,
                               .xml = xml,
                               .typeId = zv::ClientItemType::agentPolicy().id().uuidString(),
                               .subtypeId = "3B307399-B6EE-4605-9C2C-00E107293AC7",
                               .applicable = true});
  }
  // The run script's filter of the programs of a folder, under the id.
  void serveFolderFilter(const std::string& id, const fs::path& folder) {
    auto filter = sample("DenyCopiedProgramFilter.xml");
    filter.replace(filter.find(kFilter), std::string_view(kFilter).size(), id);
    filter.replace(filter.find("@DEMO_FOLDER@"), 13, folder.string());
    server->clientItems().put({.itemId = id,
                               .xml = filter,
                               .typeId = "78C51630-25B6-4222-9C4D-3441A98FC3FC",
                               .clientClassId = "2936AA58-0006-4950-B615-89DFBC38C1A2"});
  }

  // The run script's policy: programs of the folder are denied.
  void serveDenyPolicy() {
    servePolicy(sample("DenyCopiedProgramPolicy.xml"));
    serveFolderFilter(kFilter, denied);
    auto& items = server->clientItems();
    items.put({.itemId = kAction,
               .xml = sample("DenyExecuteAction.xml"),
               .typeId = "BFB235FE-E98C-4295-8DBD-089DB971947B",
               .clientClassId = "DB820BD7-1497-4265-B6BC-26D5E3F3A723"});
  }

  fs::path coreLogFile() const { return root / "/var/log/velmora/zvcored.log"; }
  std::string coreLog() const { return fs::exists(coreLogFile()) ? readFile(coreLogFile()) : ""; }
  bool coreLogged(std::string_view text, std::chrono::milliseconds wait = 120s) const {
    return testing_support::eventually([&] { return coreLog().find(text) != std::string::npos; },
                                       wait);
  }
  void startCore() {
    fs::remove(coreLogFile());
    fs::remove(root / "/var/run/velmora/com.velmora.zvcore");
    fs::remove(root / "/var/run/velmora/com.velmora.zvcore.client");
    core =
        std::make_unique<ChildProcess>(std::vector<std::string>{ZV_ZVCORED},
                                       std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
  }
  void stopCore() {
    core->kill(SIGTERM);
    EXPECT_TRUE(core->wait(60s));
    core.reset();
  }

  nlohmann::json configuration() const {
    try {
      return nlohmann::json::parse(readFile(agentDirectory / "agentconfiguration.json"));
    } catch (const nlohmann::json::exception&) {
      return nlohmann::json::object();
    }
  }
  // The core daemon has stored the policy and listed it as in force.
  bool policyInForce() const {
    const auto enabled = configuration().value("enabledPolicies", nlohmann::json::array());
    return std::ranges::count(enabled, nlohmann::json(kPolicy)) == 1;
  }
  fs::path store() const { return root / configuration().value("clientItemsDatabasePath", ""); }

  // qeld reading launches from a FIFO, its log started afresh.
  void startQeld() {
    qeld.reset();
    if (script >= 0) ::close(script);
    const auto fifo = root / "/var/tmp/launches";
    fs::create_directories(fifo.parent_path());
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    script = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(script, 0);
    QeldChild::Settings settings;
    settings.script = fifo;
    settings.trustedPrograms = {ZV_ZVCORED, fs::read_symlink("/proc/self/exe").string()};
    settings.timing = timing(policyCycleSeconds, orderlyStopSeconds);
    settings.logLevels = "com.velmora.qel debug\n";
    fs::remove(root / "/var/log/velmora/qeld.log");
    qeld = std::make_unique<QeldChild>(root.path(), std::move(settings));
    ASSERT_TRUE(qeld->started());
  }

  // qeld's answer to a launch of the program with a pid of its own ("allowed", "denied").
  std::optional<std::string> launch(std::chrono::milliseconds wait = 20s) {
    return qeld->scriptedAnswer(script, program, ++lastPid, wait);
  }

  // Launches until one is denied; how long that took, or nothing within the wait.
  std::optional<std::chrono::milliseconds> untilDenied(std::chrono::steady_clock::time_point since,
                                                       std::chrono::seconds wait = 120s) {
    while (std::chrono::steady_clock::now() - since < wait) {
      if (launch() == "denied")
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - since);
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // The core daemon registered, stored the policy and wrote the configuration naming it.
  void registerAgent() {
    startCore();
    ASSERT_TRUE(testing_support::eventually([&] { return policyInForce(); })) << coreLog();
  }

  testing_support::TestRoot root;
  fs::path agentDirectory = root / "/Library/Application Support/Velmora/Agent";
  fs::path denied = root.path() / "opt/denied";
  fs::path program;
  std::unique_ptr<devserver::DevServer> server;
  std::unique_ptr<ChildProcess> core;
  std::unique_ptr<QeldChild> qeld;
  int script = -1;
  int lastPid = 4000;
  // The policy cycle's first wait, and its wait while no policy is stored.
  int policyCycleSeconds = 1;
  int orderlyStopSeconds = 30;
};

// With the core daemon stopped, its configuration emptied, cut in half or overwritten: qeld
// starting then denies the program all the same, from the last good copy the core daemon kept,
// and says so in one line; the core daemon's next start puts the file back from that copy.
TEST_F(QeldWithCoreDaemonTest, ADamagedConfigurationWithAGoodCopyStillDeniesAtQeldsStart) {
  registerAgent();
  stopCore();
  const auto file = agentDirectory / "agentconfiguration.json";
  const auto good = readFile(file);
  const auto copy = root / zv::AgentConfiguration::goodCopyFileOf(
                               std::string(qel::QELDefaultAgentConfigurationPath));
  ASSERT_EQ(readFile(copy), good);
  for (const auto& [name, damaged] : std::vector<std::pair<std::string, std::string>>{
           {"emptied", ""},
           {"cut in half", good.substr(0, good.size() / 2)},
           {"garbage", std::string(512, '\x5a')}}) {
    SCOPED_TRACE(name);
    writeReadable(file, damaged);
    startQeld();
    EXPECT_EQ(launch(), "denied") << qeld->log();
    EXPECT_TRUE(qeld->logged("Could not serialize agent configuration file: ")) << qeld->log();
    EXPECT_TRUE(qeld->logged("is read from its last good copy")) << qeld->log();
  }
  qeld.reset();
  startCore();
  EXPECT_TRUE(coreLogged("it was put back from its last good copy")) << coreLog();
  EXPECT_TRUE(testing_support::eventually([&] { return policyInForce(); }));
}

// A running core daemon that finds its configuration emptied or deleted writes it again at
// once: qeld, which rereads it on every change, keeps denying.
TEST_F(QeldWithCoreDaemonTest, ARunningCoreDaemonWritesARejectedConfigurationAgainAtOnce) {
  registerAgent();
  startQeld();
  ASSERT_EQ(launch(), "denied");
  const auto file = agentDirectory / "agentconfiguration.json";
  for (const auto& [name, damage] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"emptied", [&] { writeReadable(file, ""); }}, {"deleted", [&] { fs::remove(file); }}}) {
    SCOPED_TRACE(name);
    const auto since = std::chrono::steady_clock::now();
    damage();
    EXPECT_TRUE(testing_support::eventually([&] { return policyInForce(); }, 10s)) << coreLog();
    std::cout << "[ figures  ] configuration " << name << " written again within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - since)
                     .count()
              << " ms\n";
    EXPECT_EQ(launch(), "denied") << qeld->log();
  }
  EXPECT_TRUE(coreLogged("it was written again from the values the core daemon holds"));
}

// qeld enforces a set that enables nothing when root, while the core daemon is stopped, edits
// the file to enable the policy but writes a member of the wrong type (validation as true): qeld
// refuses the file and keeps its set, so the program runs. The core daemon takes the member from
// the last good copy where the copy has it of the right type, else holds it at its default, and
// writes a valid file at once: qeld takes it and denies the program.
TEST_F(QeldWithCoreDaemonTest, AMemberOfTheWrongTypeIsWrittenValidByTheCoreDaemonForQeld) {
  registerAgent();
  stopCore();
  const auto file = agentDirectory / "agentconfiguration.json";
  const auto copy = root / zv::AgentConfiguration::goodCopyFileOf(
                               std::string(qel::QELDefaultAgentConfigurationPath));
  const auto good = nlohmann::json::parse(readFile(file));
  for (const bool withCopy : {true, false}) {
    SCOPED_TRACE(withCopy ? "a copy" : "no copy");
    auto none = good;
    none["enabledPolicies"] = nlohmann::json::array();
    writeReadable(file, none.dump());
    startQeld();
    ASSERT_EQ(launch(), "allowed") << qeld->log();
    auto edited = good;
    edited["validateServerCertificate"] = true;
    writeReadable(file, edited.dump());
    EXPECT_TRUE(
        qeld->logged("Could not serialize agent configuration file: The member "
                     "\"validateServerCertificate\" is not an integer."))
        << qeld->log();
    EXPECT_EQ(launch(), "allowed") << qeld->log();
    if (withCopy) {
      auto kept = good;
      kept["validateServerCertificate"] = 2;
      testing_support::writeFile(copy, kept.dump());
      ::chmod(copy.c_str(), 0600);
    } else {
      fs::remove(copy);
    }
    startCore();
    EXPECT_TRUE(untilDenied(std::chrono::steady_clock::now())) << qeld->log() << coreLog();
    EXPECT_EQ(configuration().value("validateServerCertificate", nlohmann::json()),
              withCopy ? 2 : 1);
    stopCore();
  }
}

// A store cut to nothing while the core daemon was stopped is set aside at its start and a new
// one filled at once: qeld, which had the policy in force, keeps it until the new store holds
// every item, though the server's policies reach the new store before the items they name.
TEST_F(QeldWithCoreDaemonTest, AStoreEmptiedWhileTheCoreDaemonWasStoppedKeepsTheProgramDenied) {
  registerAgent();
  // Only the new store's filling at once can bring the items back within the test.
  policyCycleSeconds = 3600;
  QeldChild::writeSetting(root.path(), "timing.json", timing(policyCycleSeconds));
  startQeld();
  ASSERT_EQ(launch(), "denied") << qeld->log();
  stopCore();
  fs::resize_file(store(), 0);
  startCore();
  ASSERT_TRUE(coreLogged("was empty")) << coreLog();
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) ASSERT_EQ(launch(), "denied") << qeld->log();
  EXPECT_GT(fs::file_size(store()), 0u);
}

// qeld started on a client item store it cannot read keeps the empty policy set, with one
// line, and the program runs; the core daemon rebuilds the store at its start and writes the
// configuration, and qeld, which rereads it, denies the program again well within one policy
// cycle, from the rows the rebuild carried when the server is out of reach. The window is
// measured from the core daemon's start.
TEST_F(QeldWithCoreDaemonTest, ADamagedStoreIsDeniedAgainWithinOneCycleOfItsRebuild) {
  registerAgent();
  // The policy cycle an hour away from here on: what puts the policy in force again is the
  // rebuild's own doing.
  policyCycleSeconds = 3600;
  QeldChild::writeSetting(root.path(), "timing.json", timing(policyCycleSeconds));
  const auto file = store();
  const auto overwrite = [&](off_t offset, std::size_t length) {
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(offset);
    bytes << std::string(length, 'Z');
  };
  std::chrono::milliseconds slowest{0};
  const auto cutInHalf = [&] { fs::resize_file(file, fs::file_size(file) / 2); };
  for (const auto& [name, damage] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"garbage header", [&] { overwrite(0, 100); }},
           {"cut in half", cutInHalf},
           {"damaged pages",
            [&] { overwrite(4096, static_cast<std::size_t>(fs::file_size(file)) - 4096); }},
           // Nothing comes from the server: the policy is what the rebuild carried. The page
           // of the items' key, which qeld looks items up by, is damaged; the rows are not.
           {"a damaged key page, the server out of reach", [&] {
              server->stop();
              const auto page = std::stoi(
                  testing_support::sqliteTool(file,
                                              "SELECT rootpage FROM sqlite_master WHERE name = "
                                              "'sqlite_autoindex_ClientItem_1';"));
              overwrite(static_cast<off_t>(page - 1) * 4096, 4096);
            }}}) {
    SCOPED_TRACE(name);
    stopCore();
    damage();
    startQeld();
    EXPECT_EQ(launch(), "allowed") << "the store still reads\n" << qeld->log();
    EXPECT_TRUE(qeld->logged("could not be read")) << qeld->log();
    const auto since = std::chrono::steady_clock::now();
    startCore();
    const auto window = untilDenied(since);
    ASSERT_TRUE(window) << "never denied again\n" << qeld->log() << coreLog();
    EXPECT_LT(*window, 60s) << "not within a cycle of the default 60 s";
    slowest = std::max(slowest, *window);
    std::cout << "[ figures  ] " << name << ": denied again " << window->count()
              << " ms after the core daemon's start\n";
  }
  std::cout << "[ figures  ] a damaged store left the program running for at most "
            << slowest.count() << " ms after the core daemon's start\n";
}

}  // namespace qeld_with_core_daemon_test

namespace qeld_with_core_daemon_test {

// Under a running agent, a store deleted or overwritten is rebuilt by the core daemon at once,
// from the connection it still has open when the file is gone, and the configuration written.
// qeld, rereading meanwhile (here at once, the configuration rewritten by hand as a change
// would), keeps its set while no store is at the path, while the store there does not read and
// while the new one is not whole: the program is denied throughout.
TEST_F(QeldWithCoreDaemonTest, AStoreDamagedUnderARunningAgentKeepsTheProgramDenied) {
  const auto count = [](const std::string& log, std::string_view line) {
    std::size_t found = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  };
  const auto reloads = [&] {
    return count(qeld->log(), "Finished reloading agent configuration JSON data.");
  };
  const auto rebuilds = [&] { return count(coreLog(), "while in use"); };
  registerAgent();
  policyCycleSeconds = 3600;
  startQeld();
  ASSERT_EQ(launch(), "denied");
  const auto file = store();
  for (const auto& [name, damage] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"deleted", [&] { fs::remove(file); }},
           {"garbage header", [&] {
              std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
              bytes << std::string(100, 'Z');
            }}}) {
    SCOPED_TRACE(name);
    const auto reloadsBefore = reloads();
    const auto rebuildsBefore = rebuilds();
    const auto since = std::chrono::steady_clock::now();
    damage();
    const auto configuration = agentDirectory / "agentconfiguration.json";
    ASSERT_TRUE(platform::writeFileAtomically(configuration, readFile(configuration)));
    // From the damage until qeld has reread, and two seconds past the rebuild, which saves the
    // configuration again.
    std::optional<std::chrono::steady_clock::time_point> rebuilt;
    int launches = 0;
    while (!rebuilt || reloads() == reloadsBefore ||
           std::chrono::steady_clock::now() < *rebuilt + 2s) {
      ASSERT_EQ(launch(), "denied") << qeld->log() << coreLog();
      ++launches;
      if (!rebuilt && rebuilds() > rebuildsBefore) rebuilt = std::chrono::steady_clock::now();
      ASSERT_LT(std::chrono::steady_clock::now() - since, 120s) << qeld->log() << coreLog();
    }
    std::cout << "[ figures  ] store " << name << ": " << launches << " launches, all denied\n";
  }
}

}  // namespace qeld_with_core_daemon_test

namespace qeld_with_core_daemon_test {

// The server changes the enforced deny policy: its new version names, beside the folder's
// filter, a filter the agent has not stored, for a second folder. The core daemon keeps the
// version in force in the store, which is all a starting qeld has, until that filter is stored,
// and puts the new version in its place then; its fetch is answered at once, answered with a
// 500 or a 404 (the cycle asks again a cycle interval later, not a week later), slowed, cut
// short by a stop of the core daemon (its next start asks again), or left out of the answer
// until the server serves it; meanwhile qeld is stopped or killed and started again, or both
// daemons are killed as in a power cut. Two changes back to back: the third version, arriving
// while the second waits, takes over from the first, and the second is never enforced. The
// program both versions deny never runs; the program of the new folder shows the take-over.
TEST_F(QeldWithCoreDaemonTest, AChangedPolicyWaitingForAFilterKeepsTheProgramDenied) {
  orderlyStopSeconds = 1;
  QeldChild::writeSetting(root.path(), "timing.json",
                          timing(policyCycleSeconds, orderlyStopSeconds));
  registerAgent();
  startQeld();
  ASSERT_EQ(launch(), "denied") << qeld->log();
  const auto lowercased = [](std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const auto policyNaming = [&](const std::string& filter) {
    auto policy = sample("DenyCopiedProgramPolicy.xml");
    const std::string named = fmt::format("<a:guid>{}</a:guid>", kFilter);
    policy.replace(policy.find(named), named.size(),
                   named + fmt::format("<a:guid>{}</a:guid>", filter));
    return policy;
  };
  const auto synchronise = [] {
    auto service = zv::RemoteXPCService<zv::CoreXPCProtocol>::connect(zv::MachServiceName::core());
    return service.withValueCompletion<std::vector<zv::ClientItemSummary>>(
        [](auto& proxy, auto completion) {
          proxy.call(&zv::CoreXPCProtocol::updateClientItems, completion);
        });
  };
  const auto restartQeld = [&](int signal) {
    qeld->process().kill(signal);
    ASSERT_TRUE(qeld->process().wait(30s));
    startQeld();
  };
  const auto faultOn = [&](const std::string& filter, devserver::Fault fault) {
    fault.bodyContains = filter;
    server->injectFault("/Agent/v1/clientItems", fault);
  };
  using Kind = devserver::Fault::Kind;

  // One round: the new filter, its folder's program, and what the row does as it goes.
  struct Round {
    std::string filter;
    fs::path onlyNew;
    // The filter of a version that must never be enforced, and its folder's program.
    std::string skipped;
    fs::path onlySkipped;
    std::function<bool(const std::string&)> fetchAsked;
    int step = 0;
    std::chrono::steady_clock::time_point mark;
  };
  struct Row {
    std::string name;
    // Before the policy changes: the faults the filter's fetch meets, whether it is served.
    std::function<void(Round&)> prepare;
    // At each launch until the new version took over.
    std::function<void(Round&)> step;
    // The core daemon is stopped or killed in the round, its synchronisation with it.
    bool coreRestarts = false;
    // The round's policy changes twice, the prepared one first.
    bool servesTwoVersions = false;
  };
  const auto nothing = [](Round&) {};
  const auto serveNew = [&](Round& round) {
    serveFolderFilter(round.filter, round.onlyNew.parent_path());
  };
  const std::vector<Row> rows{
      {"answered", serveNew, nothing},
      {"answered with a 500",
       [&](Round& round) {
         faultOn(round.filter, {.times = 1});
         serveNew(round);
       },
       nothing},
      {"cut by a stop of the core daemon",
       [&](Round& round) {
         faultOn(round.filter, {.kind = Kind::Stall, .times = 1});
         serveNew(round);
       },
       [&](Round& round) {
         if (round.step == 0 && round.fetchAsked(round.filter)) {
           core->kill(SIGTERM);
           ++round.step;
         } else if (round.step == 1 && core->wait(0ms)) {
           core.reset();
           round.mark = std::chrono::steady_clock::now();
           ++round.step;
         } else if (round.step == 2 && std::chrono::steady_clock::now() > round.mark + 2s) {
           server->clearFaults();
           startCore();
           ++round.step;
         }
       },
       true},
      {"slowed, qeld stopped and started meanwhile",
       [&](Round& round) {
         faultOn(round.filter, {.kind = Kind::Delay, .delay = 8s, .times = 1});
         serveNew(round);
       },
       [&](Round& round) {
         if (round.step == 0 && round.fetchAsked(round.filter)) {
           restartQeld(SIGTERM);
           ++round.step;
         }
       }},
      {"answered with 500s, qeld killed and started meanwhile",
       [&](Round& round) {
         faultOn(round.filter, {});
         serveNew(round);
       },
       [&](Round& round) {
         if (round.step == 0 && round.fetchAsked(round.filter)) {
           restartQeld(SIGKILL);
           ++round.step;
         } else if (round.step == 1) {
           server->clearFaults();
           ++round.step;
         }
       }},
      {"slowed, both daemons killed (a power cut)",
       [&](Round& round) {
         faultOn(round.filter, {.kind = Kind::Stall, .times = 1});
         serveNew(round);
       },
       [&](Round& round) {
         if (round.step == 0 && round.fetchAsked(round.filter)) {
           core->kill(SIGKILL);
           qeld->process().kill(SIGKILL);
           ASSERT_TRUE(core->wait(30s));
           core.reset();
           server->clearFaults();
           restartQeld(SIGKILL);
           round.mark = std::chrono::steady_clock::now();
           ++round.step;
         } else if (round.step == 1 && std::chrono::steady_clock::now() > round.mark + 2s) {
           startCore();
           ++round.step;
         }
       },
       true},
      {"answered with 404s, qeld stopped and started meanwhile",
       [&](Round& round) {
         faultOn(round.filter, {.status = 404});
         serveNew(round);
       },
       [&](Round& round) {
         if (round.step == 0 && round.fetchAsked(round.filter)) {
           restartQeld(SIGTERM);
           ++round.step;
         } else if (round.step == 1 && coreLogged("Client items [" + round.filter +
                                                      "] that the enabled policies name could "
                                                      "not be fetched",
                                                  0ms)) {
           server->clearFaults();
           ++round.step;
         }
       }},
      {"left out of the answer until served, qeld stopped and started meanwhile", nothing,
       [&](Round& round) {
         if (round.step == 0 &&
             coreLogged("Client items [" + round.filter +
                            "] that the enabled policies name were not found on the server",
                        0ms)) {
           restartQeld(SIGTERM);
           ++round.step;
         } else if (round.step == 1) {
           serveNew(round);
           ++round.step;
         }
       }},
      {"a third version while the second waits, the second's fetch cut",
       [&](Round& round) {
         faultOn(round.skipped, {.kind = Kind::Drop});
         serveFolderFilter(round.skipped, round.onlySkipped.parent_path());
         servePolicy(policyNaming(round.skipped));
         serveNew(round);
       },
       [&](Round& round) {
         if (round.step == 0 && round.fetchAsked(round.skipped)) {
           servePolicy(policyNaming(round.filter));
           EXPECT_TRUE(synchronise().get()) << coreLog();
           ++round.step;
         }
       },
       false, true},
  };

  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++number;
    Round round;
    round.filter = fmt::format("0E0A0110-7C1D-4E2B-9A55-{:012d}", 100 + number);
    round.skipped = fmt::format("0E0A0111-7C1D-4E2B-9A55-{:012d}", 100 + number);
    for (const auto& [folder, program] : std::vector<std::pair<std::string, fs::path*>>{
             {"new", &round.onlyNew}, {"skipped", &round.onlySkipped}}) {
      const auto path = root.path() / fmt::format("opt/round-{}-{}", number, folder);
      fs::create_directories(path);
      *program = path / "tool";
      writeReadable(*program, "#!/bin/sh\n");
      ::chmod(program->c_str(), 0755);
      ASSERT_EQ(qeld->scriptedAnswer(script, *program, ++lastPid), "allowed");
    }
    round.fetchAsked = [&](const std::string& filter) {
      for (const auto& request : server->requests())
        if (request.path == "/Agent/v1/clientItems" &&
            lowercased(request.body).find(lowercased(filter)) != std::string::npos)
          return true;
      return false;
    };
    row.prepare(round);
    if (!row.servesTwoVersions) servePolicy(policyNaming(round.filter));
    const auto since = std::chrono::steady_clock::now();
    auto synchronised = synchronise();

    int launches = 0;
    int ran = 0;
    int skippedDenied = 0;
    std::optional<std::chrono::milliseconds> tookOver;
    while (!tookOver) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - since);
      if (elapsed > 90s) {
        ADD_FAILURE() << "the new version never took over\n" << qeld->log() << coreLog();
        break;
      }
      const auto answer = launch();
      ASSERT_TRUE(answer) << qeld->log();
      ++launches;
      ran += *answer != "denied";
      skippedDenied += qeld->scriptedAnswer(script, round.onlySkipped, ++lastPid) == "denied";
      if (qeld->scriptedAnswer(script, round.onlyNew, ++lastPid) == "denied") tookOver = elapsed;
      row.step(round);
      if (HasFatalFailure()) return;
    }
    // Never back to the first version, nor to the second.
    for (int after = 0; after < 5; ++after) {
      EXPECT_EQ(launch(), "denied") << qeld->log();
      EXPECT_EQ(qeld->scriptedAnswer(script, round.onlyNew, ++lastPid), "denied") << qeld->log();
    }
    EXPECT_EQ(ran, 0) << qeld->log();
    EXPECT_EQ(skippedDenied, 0) << qeld->log();
    // qeld never had a version it could not build.
    EXPECT_FALSE(qeld->logged("is invalid, not adding to applicable policies", 0ms)) << qeld->log();
    EXPECT_FALSE(qeld->logged("waits for client items", 0ms)) << qeld->log();
    if (!row.coreRestarts) {
      EXPECT_TRUE(synchronised.get()) << coreLog();
    }
    server->clearFaults();
    std::cout << "[ figures  ] changed policy, filter fetch " << row.name << ": " << launches
              << " launches of the program both versions deny, " << ran
              << " ran; the new version took over after "
              << (tookOver ? fmt::format("{} ms", tookOver->count()) : "more than 90 s") << "\n";
  }
}

}  // namespace qeld_with_core_daemon_test
