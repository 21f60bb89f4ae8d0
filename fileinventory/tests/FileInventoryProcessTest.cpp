// The built zvfileinventoryd started as a child process inside a temporary system root, called
// on its real socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/EventProcessorXPCProtocol.h"
#include "base/config/xpc/FileInventoryXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/server/records/FileEvent.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "enforcement/execution/QELEventController.h"
#include "fileinventory/database/FileHashDatabase.h"
#include "fileinventory/discovery/ResourceDiscovererType.h"
#include "fileinventory/tests/FileInventoryFixture.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/FifoAtPath.h"
#include "testing/support/SqliteTool.h"

using namespace zv;
using namespace fileinventory_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Starts the real daemon for each test and talks to it over its socket. Since the daemon works on
// its own, tests poll its log, database and spool until the expected state appears or a time limit
// passes.
class FileInventoryProcessTest : public events_test::EventSpoolTest {
 protected:
  // Everything the daemon reads at its start has to be in place before startDaemon. The list of
  // trusted programs names this test binary because the test itself is the caller, along with the
  // two daemons, which call one another.
  void SetUp() override {
    EventSpoolTest::SetUp();
    writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile,
                   fs::read_symlink("/proc/self/exe").string() + "\n" + ZV_ZVFILEINVENTORYD + "\n" +
                       ZV_ZVEVENTPROCESSORD + "\n");
    // Several tests wait for particular log lines, so the level is set to debug.
    writeRootOwned("/etc/velmora/log-levels", "com.velmora.zv.fileinventory debug\n");
    writeConfiguration(true);
    fixture_ = fs::canonical(root_.path()) / "fixture";
    fs::create_directories(fixture_);
  }

  // An absolute logical path such as /etc/velmora/log-levels lands below the temporary root. The
  // mode is set explicitly so that the result does not depend on the umask.
  void writeRootOwned(std::string_view logical, const std::string& text) {
    const auto file = root_ / logical;
    writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  }
  // Without a platform id the key is left out altogether, not written empty. The host in baseUrl
  // is also part of the database file's name, so databaseFile() has to use the same one.
  void writeConfiguration(bool withPlatformId) {
    writeFile(agentPath("agentconfiguration.json"),
              std::string(R"({"agentId": ")") + events_test::kAgentId +
                  R"(", "baseUrl": "https://server.example/agent")" +
                  (withPlatformId ? R"(, "platformId": ")" + kPlatformId + "\"" : "") + "}");
  }

  // ZV_ROOT makes the daemon take the temporary folder as its system root. The appearance of the
  // socket file is the sign that it is ready; tests in which no socket is expected pass false, as
  // waiting would fail them.
  std::unique_ptr<testing_support::ChildProcess> startDaemon(bool waitForService = true) {
    auto daemon = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_ZVFILEINVENTORYD},
        std::vector<std::string>{"ZV_ROOT=" + root_.path().string()});
    if (waitForService) {
      EXPECT_TRUE(eventually([&] { return fs::exists(socket()); }, 20s)) << daemonLog();
    }
    return daemon;
  }
  std::string daemonLog() const {
    return readFile(root_ / "/var/log/velmora/zvfileinventoryd.log");
  }
  fs::path socket() const {
    return root_ / ("/var/run/velmora/" + MachServiceName::fileInventory().rawValue);
  }
  // The name is derived from platform id and server host by the product's own function, so both
  // must agree with what writeConfiguration wrote.
  fs::path databaseFile() const {
    return agentPath("FileInventory") / zv::fileinventory::FileHashDatabase::fileName(
                                            *Uuid::parse(kPlatformId), "server.example");
  }
  // Returns an empty string while the daemon has not created the file yet, so a test can start
  // polling right after the start.
  std::string query(const std::string& sql) const {
    if (!fs::exists(databaseFile())) return {};
    return testing_support::sqliteTool(databaseFile(), sql);
  }
  // The order is whatever the folder listing gives. Tests that expect more than one event must
  // pick theirs by content or size.
  std::vector<fs::path> spooled() const {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(readyFolder(), error))
      if (entry.path().string().ends_with(".evt.xml")) files.push_back(entry.path());
    return files;
  }

  static RemoteXPCService<FileInventoryXPCProtocol> service() {
    return RemoteXPCService<FileInventoryXPCProtocol>::connect(MachServiceName::fileInventory());
  }
  static XPCResult<std::string> version() {
    return service()
        .withValueCompletion<std::string>([](auto& proxy, auto completion) {
          proxy.call(&FileInventoryXPCProtocol::reportVersion, completion);
        })
        .get();
  }
  // Sends a one-way message; the version's answer on the same connection comes after the
  // daemon took it.
  template <typename Call>
  static void sendOneWay(Call call) {
    // Kept in a variable because both calls below must use one connection; the order between them
    // holds only there.
    const auto connection = service();
    connection.withService([call](auto& proxy) {
      call(proxy);
      return XPCResult<void>();
    });
    // Blocks until the version arrives and drops the answer, so a daemon that ends while handling
    // the message does not fail the test here. The message has been taken by then, but its work
    // may still be going on, which is why callers poll for the effect.
    connection
        .withValueCompletion<std::string>([](auto& proxy, auto completion) {
          proxy.call(&FileInventoryXPCProtocol::reportVersion, completion);
        })
        .get();
  }
  static void sendFileEvents(const std::string& payload) {
    sendOneWay([payload](auto& proxy) {
      proxy.call(&FileInventoryXPCProtocol::ensureFileHashExistsInDatabase,
                 platform::XpcData(payload.begin(), payload.end()));
    });
  }

  fs::path fixture_;
};

// Sends file events as another daemon would, one of them without a path, followed by a payload
// that cannot be decoded, and expects the usable ones to be recorded all the same.
TEST_F(FileInventoryProcessTest, RecordsTheFilesItIsSentAndReportsTheirRights) {
  auto daemon = startDaemon();
  const auto answered = version();
  ASSERT_TRUE(answered) << answered.error().description;
  EXPECT_EQ(*answered, ZV_PROJECT_VERSION);
  EXPECT_NE(daemonLog().find("zvfileinventoryd version = " ZV_PROJECT_VERSION), std::string::npos);

  writeFile(fixture_ / "first", "first");
  writeFile(fixture_ / "third", "third");
  // A FIFO stands where the third event's file should be. If the daemon opened it to compute a
  // hash it would block, so the hash sent with the event has to be used.
  const testing_support::FifoAtPath fifo(fixture_ / "given");
  // Eight Base64 characters hold at most six bytes, while a SHA-256 digest has 32. Finding this
  // value in the database can therefore only mean that it was taken from the event.
  const FileHash given(HashAlgorithm::sha256(), "Z2l2ZW4=");
  // Four events: one with a right and no hash, one with nothing in it, one with a hash, and one
  // with neither hash nor rights. The empty one is skipped, which leaves the three rows expected
  // below.
  std::vector<FileEvent> events = {
      FileEvent((fixture_ / "first").string(), {},
                std::vector<RightEvent>{{"system.privilege.admin", true}}, false),
      FileEvent(), FileEvent((fixture_ / "given").string(), {given}, std::nullopt, false),
      FileEvent((fixture_ / "third").string(), {}, std::nullopt, false)};
  sendFileEvents(*FileEvent::payload(events));
  sendFileEvents("not json");

  EXPECT_TRUE(eventually([&] { return query("SELECT COUNT(*) FROM fileItem") == "3\n"; }, 20s))
      << daemonLog();
  EXPECT_EQ(query("SELECT hashBase64 FROM fileHash JOIN fileItem ON fileItem.id = fileItemId "
                  "WHERE name = 'given'"),
            "Z2l2ZW4=\n");  // stored as sent: the FIFO was never opened
  // The flag sent as true with the right is stored in the notGranted column as 1.
  EXPECT_EQ(query("SELECT name, notGranted FROM fileRights"), "system.privilege.admin|1\n");
  // Of the recorded files only "first" came with rights, so one report is expected.
  ASSERT_TRUE(eventually([&] { return spooled().size() == 1; }, 20s)) << daemonLog();
  const auto report = readFile(spooled().front());
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), report));
  EXPECT_NE(report.find("system.privilege.admin"), std::string::npos);
  // Both lines are waited for, as the log may be written a little later than the spool file. The
  // second comes from the payload that is not JSON.
  EXPECT_TRUE(eventually([&] {
    const auto log = daemonLog();
    return log.find("Reported 1 right(s) for " + (fixture_ / "first").string() + ".") !=
               std::string::npos &&
           log.find("Error decoding encodedFileEvents: ") != std::string::npos;
  }));
  EXPECT_NE(daemonLog().find("Skipping file event with missing filePath"), std::string::npos);
  // Signal 0 delivers nothing and only asks whether the process exists, here after it was given a
  // payload it could not decode.
  EXPECT_EQ(::kill(daemon->pid(), 0), 0);
}

// The core daemon's scan request: one signed report per reporting specification.
TEST_F(FileInventoryProcessTest, AScanRequestSpoolsItsReport) {
  auto daemon = startDaemon();
  writeFile(fixture_ / "tools/found.bin", "found");
  writeFile(fixture_ / "tools/other.txt", "other");
  // The scan takes *.bin while the report takes any name. other.txt is missing from the report
  // because it was never recorded, not because the report left it out.
  const auto files = fileSpecification(kPolicyId, fixture_.string(), "*.bin");
  const auto report =
      fileSpecification("B0000000-0000-4000-8000-0000000000A1", fixture_.string(), "");
  // Capturing by reference is fine here: sendOneWay waits for the daemon's answer before it
  // returns, so the two strings outlive the call.
  sendOneWay([&](auto& proxy) {
    proxy.call(&FileInventoryXPCProtocol::fileScanInventory, *Uuid::parse(kPolicyId),
               std::vector<std::string>{files}, std::vector<std::string>{report});
  });
  ASSERT_TRUE(eventually([&] { return spooled().size() == 1; }, 20s)) << daemonLog();
  const auto text = readFile(spooled().front());
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), text));
  EXPECT_NE(text.find("found.bin"), std::string::npos);
  EXPECT_EQ(text.find("other.txt"), std::string::npos);
  EXPECT_EQ(query("SELECT name FROM fileItem"), "found.bin\n");
}

// A scan reports any number of files without holding its report: the daemon's peak memory
// grows by a small part of a kilobyte per reported file, where it once held the report three
// times over while it was signed (about 17 KB per file).
TEST_F(FileInventoryProcessTest, AScanHoldsLittleMemoryPerReportedFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the daemon's";
#endif
  constexpr std::size_t kFiles = 20000;
  // The limit allows 2200 × 20000 bytes, about 44 MB of growth. Holding the report at 17 KB per
  // file would take some 340 MB, so the two cases are far apart.
  constexpr double kBytesPerFile = 2200;
  // One line per file would only slow the scan.
  writeRootOwned("/etc/velmora/log-levels", "com.velmora.zv.fileinventory error\n");
  const auto few = fixture_ / "few";
  const auto many = fixture_ / "many";
  char name[32];
  for (std::size_t file = 0; file < kFiles; ++file) {
    // Names run from f000000.dat to f019999.dat. The first ten go into both folders, so the small
    // scan takes the same path through the daemon as the large one.
    std::snprintf(name, sizeof name, "f%06zu.dat", file);
    if (file < 10) writeFile(few / name, "");
    writeFile(many / name, "");
  }
  auto daemon = startDaemon();
  // One specification serves for both recording and reporting. Success means one event more than
  // before, as earlier reports stay in the spool.
  const auto scan = [&](const fs::path& folder) {
    const auto before = spooled().size();
    const auto specification = fileSpecification(kPolicyId, folder.string(), "*.dat");
    sendOneWay([&](auto& proxy) {
      proxy.call(&FileInventoryXPCProtocol::fileScanInventory, *Uuid::parse(kPolicyId),
                 std::vector<std::string>{specification}, std::vector<std::string>{specification});
    });
    return eventually([&] { return spooled().size() == before + 1; }, 300s);
  };
  // What the daemon loads once is not counted per file.
  ASSERT_TRUE(scan(few)) << daemonLog();
  // Lines in this file look like "VmRSS:    10240 kB". stol skips the blanks and stops at the
  // unit, and the factor turns 10240 into 10485760 bytes. A field that is not found gives -1.
  const auto status = [&](std::string_view field) {
    std::istringstream lines(readFile("/proc/" + std::to_string(daemon->pid()) + "/status"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(field)) return std::stol(line.substr(field.size())) * 1024.0;
    return -1.0;
  };
  // Read after the small scan and before the large one, so code, libraries and caches already
  // loaded are part of the base and not of the growth.
  const auto resident = status("VmRSS:");
  ASSERT_TRUE(scan(many)) << daemonLog();
  // VmHWM is the highest resident size the process has reached, so a short peak counts even if the
  // memory was given back. A growth of 20,000,000 bytes over 20000 files would be 1000 bytes per
  // file.
  const auto perFile = (status("VmHWM:") - resident) / static_cast<double>(kFiles);
  EXPECT_LT(perFile, kBytesPerFile) << "bytes per reported file";
  std::cout << "peak memory per reported file: " << perFile << " bytes" << std::endl;
  // The larger of the two reports.
  auto events = spooled();
  std::ranges::sort(events, {}, [](const fs::path& file) { return fs::file_size(file); });
  // Sorting by size puts the large report last. The name with the highest number in it shows that
  // the measured scan reported up to the end of the range.
  EXPECT_NE(readFile(events.back()).find("f019999.dat"), std::string::npos);
}

TEST_F(FileInventoryProcessTest, WithoutAPlatformIdItStaysUpWithoutAService) {
  // Replaces the configuration from set-up, and has to come before the start because the daemon
  // needs the platform id to open its database.
  writeConfiguration(false);
  auto daemon = startDaemon(false);
  ASSERT_TRUE(eventually(
      [&] {
        return daemonLog().find("File inventory cannot proceed (no file hash database); exiting") !=
               std::string::npos;
      },
      20s))
      << daemonLog();
  EXPECT_NE(daemonLog().find("Cannot construct file hash database: Platform ID not specified in "
                             "agent configuration"),
            std::string::npos);
  // wait gives a status only once the process has ended, so an empty result after 300 ms means it
  // is still there despite the word "exiting" in its log.
  EXPECT_FALSE(daemon->wait(300ms));  // still running
  EXPECT_FALSE(fs::exists(socket()));
  // Whoever started it sees why it serves nothing.
  EXPECT_NE(daemon->standardError().find(
                "zvfileinventoryd: File inventory cannot proceed (no file hash database)"),
            std::string::npos)
      << daemon->standardError();
  // The service manager's stop still ends it at once.
  daemon->kill(SIGTERM);
  const auto status = daemon->wait(20s);
  ASSERT_TRUE(status) << "a stop signal left it running";
  // WIFEXITED is false for a process killed by a signal. Requiring it together with status 0 shows
  // that the daemon handled SIGTERM and ended in an orderly way.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A service that cannot listen ends the start with a failure status and says so on standard
// error as well as in its log.
TEST_F(FileInventoryProcessTest, AServiceThatCannotListenEndsTheStartAndSaysWhy) {
  // With a regular file at the path of the socket's folder, the folder cannot be created and no
  // socket can be bound in it.
  writeFile(socket().parent_path(), "a file where the socket folder belongs");
  auto daemon = startDaemon(false);
  const auto status = daemon->wait(20s);
  ASSERT_TRUE(status) << daemonLog();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << daemonLog();
  const auto why = daemon->standardError();
  EXPECT_NE(why.find("zvfileinventoryd: The service could not start: "), std::string::npos) << why;
  // The general line has to be the last one, after the line with the reason, so that whoever
  // started the daemon reads the cause first.
  EXPECT_TRUE(why.ends_with("zvfileinventoryd: start failed\n")) << why;
  EXPECT_NE(daemonLog().find("The service could not start: "), std::string::npos);
}

TEST_F(FileInventoryProcessTest, WithoutTheAgentCertificateTheFirstCommandEndsIt) {
  // Removed before the start. The daemon still comes up and answers the version, because the
  // certificate is needed only when a command asks for the transport.
  fs::remove_all(agentPath("Certificates"));
  auto daemon = startDaemon();
  ASSERT_TRUE(version());  // serving until a command needs the transport
  // The filter list is empty, yet the missing certificate is what ends the process. The answer
  // sendOneWay waits for may not come in this case, and its result is not looked at.
  sendOneWay([](auto& proxy) {
    proxy.call(&FileInventoryXPCProtocol::fileLocationInventory, *Uuid::parse(kPolicyId),
               std::vector<std::string>{});
  });
  const auto status = daemon->wait(20s);
  ASSERT_TRUE(status) << daemonLog();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << daemonLog();
  EXPECT_NE(daemonLog().find("Certificate missing from agent configuration; unable to proceed"),
            std::string::npos);
}

TEST_F(FileInventoryProcessTest, OnlyRootMayCallIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  auto daemon = startDaemon();
  // The way to the socket is open to everyone (only the test root's own folder is private), so
  // the caller check is what refuses.
  ::chmod(root_.path().c_str(), 0755);
  // Runs this same binary again under an unprivileged user, with supplementary groups dropped, and
  // selects just the disabled test below. The binary is on the list of trusted programs, so the
  // user is what differs from the calls that succeed.
  testing_support::ChildProcess caller(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=FileInventoryCaller.DISABLED_AsksForTheVersion"},
      {"ZV_ROOT=" + root_.path().string()});
  const auto status = caller.wait(30s);
  ASSERT_TRUE(status);
  // Exit status 0 means that the inner test passed, and it passes when its call is refused. The
  // log line checked next shows that the refusal came from the daemon's caller check and not from
  // a failed connection.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << caller.standardError();
  EXPECT_TRUE(eventually([&] {
    return daemonLog().find("XPC client does not meet the requirements.") != std::string::npos;
  })) << daemonLog();
}

// Run by OnlyRootMayCallIt as an ordinary user: the call must fail.
TEST(FileInventoryCaller, DISABLED_AsksForTheVersion) {
  const auto answered =
      RemoteXPCService<FileInventoryXPCProtocol>::connect(MachServiceName::fileInventory())
          .withValueCompletion<std::string>([](auto& proxy, auto completion) {
            proxy.call(&FileInventoryXPCProtocol::reportVersion, completion);
          })
          .get();
  // The caller gets an error as its result, so the refusal does not leave it waiting for an
  // answer.
  EXPECT_FALSE(answered);
}

// The event processing daemon hands over the files of the event database's rows.
TEST_F(FileInventoryProcessTest, TheEventProcessorsFilesLandWithTheirHashesAndRights) {
  // Covers the way from the event database through the event processor to this daemon. One file
  // comes with a right and no digest, the other with a digest already recorded.
  writeFile(fixture_ / "sudo", "a program asking for rights");
  writeFile(fixture_ / "tool", "a program a policy acted on");
  {
    // The inner block destroys the writer before the daemons start, so the rows are complete and
    // the test no longer has the database open.
    auto writer = qel::QELEventController::create(root_ / Constants::File::eventsDatabase);
    ASSERT_TRUE(writer);
    writer->addKnownFile((fixture_ / "sudo").string(), false);
    writer->addRights({"system.privilege.admin"}, (fixture_ / "sudo").string());
    writer->addFeedbackEvent("0E0A0005-7C1D-4E2B-9A55-000000000005",
                             // The enforcement framework records digests in hexadecimal.
                             {{HashAlgorithm::sha256().uuid().uuidString(),
                               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
                             (fixture_ / "tool").string(), "S-1-5-18", "tool --run");
  }
  // The file inventory daemon starts first, as the processor passes the files on to it.
  auto daemon = startDaemon();
  testing_support::ChildProcess processor({ZV_ZVEVENTPROCESSORD},
                                          {"ZV_ROOT=" + root_.path().string()});
  const auto processorSocket =
      root_ / ("/var/run/velmora/" + MachServiceName::eventProcessor().rawValue);
  ASSERT_TRUE(eventually([&] { return fs::exists(processorSocket); }, 20s));
  const auto processed =
      RemoteXPCService<EventProcessorXPCProtocol>::connect(MachServiceName::eventProcessor())
          .withValueCompletion<bool>([](auto& proxy, auto completion) {
            proxy.call(&EventProcessorXPCProtocol::processEvents, completion);
          })
          .get();
  // Two checks in one: the call itself has to succeed, and the value it returns has to be true.
  ASSERT_TRUE(processed && *processed);

  EXPECT_TRUE(eventually(
      [&] {
        // The conditions are polled together because the rows may arrive at different times. The
        // hexadecimal digest recorded for "tool" must appear as Base64 of the same bytes: e3 b0 c4
        // becomes "47DE", and so on. For "sudo" any hash row will do, as no digest was recorded
        // for it.
        return query(
                   "SELECT name, hashBase64 FROM fileItem JOIN fileHash ON fileItem.id = "
                   "fileItemId WHERE name = 'tool'") ==
                   "tool|47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\n" &&
               query("SELECT fileRights.name FROM fileRights") == "system.privilege.admin\n" &&
               query(
                   "SELECT COUNT(*) FROM fileHash JOIN fileItem ON fileItem.id = fileItemId "
                   "WHERE fileItem.name = 'sudo'") != "0\n";
      },
      20s))
      << query(
             "SELECT fileItem.name, fileHash.hashBase64 FROM fileItem LEFT JOIN fileHash ON "
             "fileItem.id = fileItemId; SELECT * FROM fileRights;")
      << daemonLog();
  // The processor's own event and the rights report.
  EXPECT_TRUE(eventually([&] { return spooled().size() == 2; }, 20s)) << daemonLog();
  processor.kill(SIGTERM);
}

}  // namespace

namespace {

const fs::path kMachOFiles = ZV_MACHO_FILES_DIR;

// A discovery job as the server lists it, its resources' XML as given.
nlohmann::json discoveryJob(const std::string& id, const std::string& discoverer,
                            const std::vector<std::string>& resources) {
  auto list = nlohmann::json::array();
  // The index is appended as the last digit of the resource id, so ids stay well formed for up to
  // ten resources, 0 to 9.
  for (std::size_t i = 0; i < resources.size(); ++i)
    list.push_back({{"ResourceId", "7a000000-0000-4000-8000-00000000000" + std::to_string(i)},
                    {"DiscoveryXml", resources[i]}});
  return {
      {"ResourceDiscoveryId", id}, {"AgentResourceDiscoveryId", discoverer}, {"Resources", list}};
}

// Adds a local development server to the daemon's environment, so that discovery jobs are fetched
// over a real connection and failures can be injected on the server's side.
class ResourceDiscoveryProcessTest : public FileInventoryProcessTest {
 protected:
  void SetUp() override {
    FileInventoryProcessTest::SetUp();
    // The server keeps its data below the temporary root, so it goes away with the test.
    auto server = devserver::DevServer::start({.dataFolder = root_ / "/var/lib/devserver"});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->setAgentCertificate(certificate());
    // The development server's certificate authority becomes the content of the CA file below the
    // test root, which has to be done before the daemon connects.
    writeRootOwned("/etc/ssl/certs/ca-certificates.crt",
                   readFile(root_ / "/var/lib/devserver/pki/dev-ca.pem"));
    // Shortens the limit for a server that stops answering. The stall case below would otherwise
    // have to wait for the normal one.
    writeRootOwned("/etc/velmora/timing.json", R"({"serverStallTimeout": 1})");
    // Overwrites the base class's configuration so that baseUrl points at the running server,
    // whose address is known only after it has started.
    writeFile(agentPath("agentconfiguration.json"),
              std::string(R"({"agentId": ")") + events_test::kAgentId + R"(", "baseUrl": ")" +
                  server_->baseUrl() + R"(", "platformId": ")" + kPlatformId + "\"}");
  }
  // The database file is named after the server's host, which is "localhost" here, so the base
  // class's query() would look at a file that does not exist.
  std::string serverDatabaseQuery(const std::string& sql) const {
    const auto file = agentPath("FileInventory") / zv::fileinventory::FileHashDatabase::fileName(
                                                       *Uuid::parse(kPlatformId), "localhost");
    if (!fs::exists(file)) return {};
    return testing_support::sqliteTool(file, sql);
  }
  static void invokeDiscovery() {
    sendOneWay([](auto& proxy) {
      proxy.call(&FileInventoryXPCProtocol::invokeResourceDiscovery, *Uuid::parse(kPolicyId));
    });
  }
  // Counts every occurrence in the log so far. The log is not cleared between requests, so tests
  // compare with a running total.
  std::size_t count(const std::string& line) const {
    const auto log = daemonLog();
    std::size_t found = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  }

  std::unique_ptr<devserver::DevServer> server_;
};

// The core daemon's request runs the server's jobs: the file job is answered with one signed
// event naming the fixture's files with their rows; the job of another discoverer only logs.
TEST_F(ResourceDiscoveryProcessTest, TheServersFileJobIsAnsweredWithOneSignedEvent) {
  auto daemon = startDaemon();
  fs::copy_file(kMachOFiles / "signed-arm64", fixture_ / "tool");
  writeFile(fixture_ / "notes.txt", "notes of the fixture");
  // With no reporting specification the scan spools nothing, so the one event awaited further down
  // can only be the answer to the discovery.
  sendOneWay([&](auto& proxy) {
    proxy.call(&FileInventoryXPCProtocol::fileScanInventory, *Uuid::parse(kPolicyId),
               std::vector<std::string>{fileSpecification(kPolicyId, fixture_.string(), "")},
               std::vector<std::string>{});
  });
  ASSERT_TRUE(eventually(
      [&] { return serverDatabaseQuery("SELECT COUNT(*) FROM fileItem") == "2\n"; }, 20s))
      << daemonLog();
  // A file may have more than one hash row, hence the limit of one. The tool's output ends in a
  // line break, which is cut off so that the value can go into an attribute.
  const auto hashOf = [&](const std::string& name) {
    auto text = serverDatabaseQuery(
        "SELECT hashBase64 FROM fileHash JOIN fileItem ON fileItem.id = fileItemId WHERE name = '" +
        name + "' LIMIT 1");
    if (!text.empty()) text.pop_back();
    return text;
  };
  const auto tool = hashOf("tool");
  const auto notes = hashOf("notes.txt");
  const auto fileJob = zv::fileinventory::ResourceDiscovererType::file().rawValue.lowercaseString();
  // The job is set up after the scan because it needs the recorded hashes. Its resources differ on
  // purpose: a plain guid with the key in a list and no algorithm, a guid in braces with a direct
  // key and an algorithm, and XML that is not well-formed. The second job names a discoverer the
  // daemon does not support.
  server_->setDiscoverableResources(nlohmann::json::array(
      {discoveryJob("0a0b0c0d-0000-4000-8000-00000000d15c", fileJob,
                    {"<resource guid='5e5e5e5e-0000-4000-8000-000000000001'><resourceTypeKeys>"
                     "<resourceTypeKey Hash='" +
                         tool + "'/></resourceTypeKeys></resource>",
                     "<resource guid='{5E5E5E5E-0000-4000-8000-000000000002}'><resourceTypeKey "
                     "guid='2244c832-3c51-4b26-9f8b-b2dfff449d9f' AlgorithmId='" +
                         HashAlgorithm::sha256().uuid().lowercaseString() + "' Hash='" + notes +
                         "'/></resource>",
                     "<resource><unclosed>"}),
       discoveryJob("0a0b0c0d-0000-4000-8000-00000000d15d", "11111111-2222-4333-8444-555555555555",
                    {})}));

  invokeDiscovery();
  ASSERT_TRUE(eventually([&] { return spooled().size() == 1; }, 20s)) << daemonLog();
  // Waited for separately, since the event of the first job may be in the spool before the second
  // job is reached.
  ASSERT_TRUE(eventually([&] {
    return count("Unsupported resource discoverer ID 11111111-2222-4333-8444-555555555555") == 1;
  })) << daemonLog();
  const auto event = readFile(spooled().front());
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), event));
  EXPECT_NE(event.find("80B3A7E5-B5EB-4A09-84B9-F2C0D06DCD26"), std::string::npos);
  EXPECT_NE(event.find(kPolicyId), std::string::npos);
  const fs::path golden = fs::path(ZV_FILEINVENTORY_TESTS) / "golden" / "discovery.xml";
  // Every stored digest stands in the golden file by its file's name and algorithm.
  std::map<std::string, std::string> replacements{{fixture_.string(), "@FIXTURE@"}};
  std::istringstream stored(serverDatabaseQuery(
      "SELECT name, algorithmId, hashBase64 FROM fileHash JOIN fileItem ON fileItem.id = "
      "fileItemId"));
  for (std::string line; std::getline(stored, line);) {
    // A row reads "name|algorithm|hash". Searching from both ends finds the two separators, since
    // neither an algorithm id nor Base64 contains a bar; a file name must not contain one either.
    // A row for notes.txt gives the placeholder "@notes.txt/<algorithm>@" for its hash.
    const auto first = line.find('|'), second = line.rfind('|');
    replacements[line.substr(second + 1)] =
        "@" + line.substr(0, first) + "/" + line.substr(first + 1, second - first - 1) + "@";
  }
  const auto body = events_test::canonicalBody(event, replacements);
  // The file is rewritten from this run when the variable is set, so the comparison after it
  // passes; look through the changed file before keeping it.
  if (std::getenv("ZV_UPDATE_GOLDEN")) std::ofstream(golden) << body;
  EXPECT_EQ(body, readFile(golden)) << daemonLog();
  const auto requests = server_->requests();
  // Any one matching request is enough. The header shows that the daemon authenticated itself with
  // a token when it fetched the jobs.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& request) {
    return request.path == "/Agent/v1/discoverableResources" &&
           request.header("Authorization").starts_with("Bearer ");
  }));
}

// A server that fails, answers garbage or stalls gives the error line and no event; the
// daemon stays up for the next request.
TEST_F(ResourceDiscoveryProcessTest, AFailingServerGivesTheErrorLineAndNoEvent) {
  auto daemon = startDaemon();
  // The job has no resources. It is there so that the last request, made without a fault, has
  // something to answer.
  server_->setDiscoverableResources(nlohmann::json::array(
      {discoveryJob("0a0b0c0d-0000-4000-8000-00000000d15c",
                    zv::fileinventory::ResourceDiscovererType::file().rawValue.uuidString(), {})}));
  const std::string line = "Error creating file inventory agent client request: ";
  // An error status, a body that cannot be read and an answer that does not come reach the client
  // in different ways, but all three must end in the same log line.
  const devserver::Fault faults[] = {{.kind = devserver::Fault::Kind::Status, .status = 500},
                                     {.kind = devserver::Fault::Kind::Garbage},
                                     {.kind = devserver::Fault::Kind::Stall}};
  std::size_t expected = 0;
  for (const auto& fault : faults) {
    // Clearing first leaves one fault active at a time, so each round tests its own kind.
    server_->clearFaults();
    server_->injectFault("/Agent/v1/discoverableResources", fault);
    invokeDiscovery();
    ++expected;
    // After the first fault the line must be there once, after the second twice, after the third
    // three times. A missing or doubled line stops the test at the round that caused it.
    ASSERT_TRUE(eventually([&] { return count(line) == expected; }, 30s)) << daemonLog();
  }
  // Checked before the request without a fault, as that one spools an event of its own.
  EXPECT_TRUE(spooled().empty());
  // Without faults the empty job is answered: its event holds the agent's own resource only.
  server_->clearFaults();
  invokeDiscovery();
  // Success here also shows that the three failures left the daemon able to serve the next
  // request.
  EXPECT_TRUE(eventually([&] { return spooled().size() == 1; }, 20s)) << daemonLog();
  EXPECT_EQ(::kill(daemon->pid(), 0), 0);
}

}  // namespace
