// The built zvcored and zvfileinventoryd, started as children in a temporary system root: the
// development server hands the core daemon a task running the resource discovery command, which
// reaches the running file inventory daemon; that daemon fetches the server's discovery job,
// finds the scanned fixture executable by its digest and spools one signed answer.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/FileInventoryXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/HashAlgorithm.h"
#include "base/server/catalogues/ClientItemType.h"
#include "fileinventory/discovery/ResourceDiscovererType.h"
#include "fileinventory/tests/FileInventoryFixture.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/Locations.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TestRoot.h"
#include "zvcored/core/tests/AgentRootWithServer.h"
#include "zvcored/tasks/commands/fileinventory/ResourceDiscoveryCommand.h"

using namespace zv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::readFile;

namespace {

// Drives both daemons from outside, as separate processes that share one temporary root with the
// test. Setup writes the trust list, settings and command item before either starts. The test then
// builds up state in a fixed order: the core daemon registers, a scan puts the file's digest in
// the database, the server gets the job, and only then is the task added. The daemons work on
// their own time, so progress is polled through the files they write and the statuses the server
// holds, with the logs printed on a timeout.
constexpr const char* kJob = "0a0b0c0d-0000-4000-8000-00000000d15c";
// Serves as both the policy of the scan and the id of its file specification.
constexpr const char* kScanPolicy = "5e1f7a00-0000-4000-8000-000000000002";
// The Mach-O header rows' data class.
constexpr const char* kHeaderClass = "CFFC8C48-A0A3-4314-A6B5-F819F9FDF866";

class DiscoveryThroughCoreDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any setup, since a skip here leaves SetUp at once and the test body does not
    // run.
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    core_tests::prepareDaemonRoot(root_, certificates_, ZV_ZVCORED);
    // The core daemon calls the file inventory daemon, and this test both of them.
    core_tests::writeRootOwned(root_, platform::CodeRequirement::kTrustedProgramsFile,
                               fs::read_symlink("/proc/self/exe").string() + "\n" + ZV_ZVCORED +
                                   "\n" + ZV_ZVFILEINVENTORYD + "\n");
    // Asks for tasks every half second, so the task added late in the test is picked up well
    // within its 60 second wait.
    core_tests::writeRootOwned(root_, "/etc/velmora/timing.json",
                               R"({"taskPollingInterval": 0.5})");
    core_tests::writeRootOwned(root_, "/etc/velmora/log-levels",
                               "com.velmora.zv.fileinventory debug\n");
    server_ = core_tests::serveAgentRoot(root_, agent_, ZV_XMLSECTOOL,
                                         {{"installCode", "PROCESS-TEST-CODE"}});
    ASSERT_TRUE(server_);
    // The task names the command only by this item id, so the server must hold the item itself.
    server_->clientItems().put(
        {.itemId = std::string(tasks::ResourceDiscoveryCommand::kCommandItemId),
         .xml = readFile(testing_support::sourceDirectory() /
                         "testing/clientitems/commands/ResourceDiscoveryCommand.xml"),
         .typeId = ClientItemType::clientCommand().id().uuidString()});
    // The scan gets this path as text, so symbolic links are resolved first. The last part is
    // appended afterwards because canonical() fails on a path that does not exist yet.
    fixture_ = fs::canonical(root_.path()) / "fixture";
    fs::create_directories(fixture_);
  }

  // Empty until the core daemon has registered. Parsing without exceptions turns empty or
  // half-written text into a value that is not an object, so a caller can keep polling.
  std::optional<Uuid> platformId() const {
    const auto text = readFile(agent_ / "agentconfiguration.json");
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("platformId") || !json["platformId"].is_string())
      return std::nullopt;
    return Uuid::parse(json["platformId"].get<std::string>());
  }
  // The file hash database, named by the platform id and the server's name as registered.
  std::string databaseQuery(const std::string& sql) const {
    const auto id = platformId();
    std::error_code error;
    // With the error code given, a folder that does not exist yet yields no entries. The result is
    // then empty text, which a polling caller reads as not ready.
    for (const auto& entry : fs::directory_iterator(agent_ / "FileInventory", error))
      if (id && entry.path().filename().string().starts_with(id->uuidString()) &&
          entry.path().extension() == ".db")
        return testing_support::sqliteTool(entry.path(), sql);
    return {};
  }
  // Gathers the files of all four folders, so an answer is found whichever one it is in when the
  // test looks.
  std::vector<fs::path> spooled() const {
    std::vector<fs::path> files;
    for (const auto* folder : {"Ready", "InProgress", "Completed", "Errored"})
      if (const auto path = agent_ / "Transfer" / folder; fs::exists(path))
        for (const auto& entry : fs::directory_iterator(path)) files.push_back(entry.path());
    return files;
  }
  // The job id is given to the server in lower case, but the answer carries it in upper case and
  // braces: 0a0b0c0d becomes {0A0B0C0D, and so on.
  std::optional<fs::path> discoveryAnswer() const {
    for (const auto& file : spooled())
      if (readFile(file).find(
              "resourceDiscovererGuid=\"{0A0B0C0D-0000-4000-8000-00000000D15C}\"") !=
          std::string::npos)
        return file;
    return std::nullopt;
  }
  std::string logs() const {
    std::string text;
    for (const auto* name : {"zvcored", "zvfileinventoryd"})
      if (const auto file = root_ / ("/var/log/velmora/" + std::string(name) + ".log");
          fs::exists(file))
        text += readFile(file);
    return text;
  }
  // The child learns of the temporary root through its environment.
  std::unique_ptr<testing_support::ChildProcess> start(const char* program) const {
    return std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{program},
        std::vector<std::string>{"ZV_ROOT=" + root_.path().string()});
  }

  // Order matters here: the agent and certificate paths are initialised from the root, so it comes
  // first. The server comes last and is destroyed while the root still exists.
  testing_support::TestRoot root_;
  testing_support::LogCapture log_;
  fs::path agent_ = root_ / Constants::Directory::defaultAgentDirectoryPath;
  fs::path certificates_ = agent_ / "Certificates";
  fs::path fixture_;
  std::unique_ptr<devserver::DevServer> server_;
};

TEST_F(DiscoveryThroughCoreDaemonTest,
       TheCoreDaemonsCommandIsAnsweredByTheRunningFileInventoryDaemon) {
  // The core daemon registers, which gives the agent its platform id and certificate.
  auto core = start(ZV_ZVCORED);
  ASSERT_TRUE(
      eventually([&] { return platformId() && fs::exists(certificates_ / "SelfSigned.cer"); }, 60s))
      << logs() << core->standardError();
  // The certificate exists only after registration, so the server cannot be given it during setup.
  server_->setAgentCertificate(certificates_ / "SelfSigned.cer");

  // The file inventory daemon records a universal executable in its file hash database.
  fs::copy_file(fs::path(ZV_MACHO_FILES_DIR) / "signed-universal", fixture_ / "hello");
  auto fileInventory = start(ZV_ZVFILEINVENTORYD);
  const auto socket = root_ / ("/var/run/velmora/" + MachServiceName::fileInventory().rawValue);
  // A connection needs the socket in place, and the daemon creates it some time after its process
  // has started.
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 30s)) << logs();
  const auto scanned =
      RemoteXPCService<FileInventoryXPCProtocol>::connect(MachServiceName::fileInventory());
  // The scan request has no reply, so success here says nothing about its result; the database
  // query below shows when the file has been recorded.
  scanned.withService([&](auto& proxy) {
    proxy.call(&FileInventoryXPCProtocol::fileScanInventory, *Uuid::parse(kScanPolicy),
               std::vector<std::string>{
                   fileinventory_test::fileSpecification(kScanPolicy, fixture_.string(), "")},
               std::vector<std::string>{});
    return XPCResult<void>();
  });
  // The digest is worked out by a separate tool, so the expected value does not depend on the
  // hashing under test. The path goes in as $0, which spares it from shell quoting.
  const auto hashed = platform::runCommand(
      {"sh", "-c", "openssl dgst -sha256 -binary \"$0\" | base64", (fixture_ / "hello").string()});
  ASSERT_TRUE(hashed && hashed->exitedWith(0));
  auto digest = hashed->standardOutput;
  // Drops the newline that base64 adds. A SHA-256 digest is 32 bytes, or 44 characters, so the
  // output is a single line.
  digest.pop_back();
  ASSERT_TRUE(eventually(
      [&] {
        // The tool ends its output with a newline. Exactly one row is expected, so a file recorded
        // twice would give "2" and fail.
        return databaseQuery("SELECT COUNT(*) FROM fileHash WHERE hashBase64 = '" + digest + "'") ==
               "1\n";
      },
      30s))
      << logs();

  // The job in the server's form B (a hash key), in lower case, and the task that runs the
  // command.
  server_->setDiscoverableResources(nlohmann::json::array(
      {{{"ResourceDiscoveryId", kJob},
        {"AgentResourceDiscoveryId",
         fileinventory::ResourceDiscovererType::file().rawValue.lowercaseString()},
        {"Resources",
         nlohmann::json::array(
             {{{"ResourceId", "7a000000-0000-4000-8000-000000000001"},
               {"DiscoveryXml",
                "<resource guid='5e5e5e5e-0000-4000-8000-000000000001'><resourceTypeKey "
                "guid='2244c832-3c51-4b26-9f8b-b2dfff449d9f' AlgorithmId='" +
                    HashAlgorithm::sha256().uuid().lowercaseString() + "' Hash='" + digest +
                    "'/></resource>"}}})}}}));
  // Added last because the core daemon may run it at its next poll, when the job and the recorded
  // digest must already be there.
  const auto task = server_->addTask(std::string(tasks::ResourceDiscoveryCommand::kCommandItemId));
  const auto finished = [&] {
    const auto statuses = server_->taskStatuses(task);
    // Accepts any state from 2 up, so a task that ends in another state is reported by the exact
    // check that follows and not by a timeout.
    return !statuses.empty() && statuses.back().value("InstanceState", 0) >= 2;
  };
  ASSERT_TRUE(eventually(finished, 60s)) << logs();
  EXPECT_EQ(server_->taskStatuses(task).back().value("InstanceState", 0), 2) << logs();
  // The command only passes a message on, so the task can be finished before the other daemon has
  // written its answer.
  ASSERT_TRUE(eventually([&] { return discoveryAnswer().has_value(); }, 60s)) << logs();
  const auto answer = *discoveryAnswer();

  // Signed with the agent certificate; the command's item is the policy it answers; one header
  // row per slice, x86_64 before arm64.
  const auto verified =
      platform::runCommand({"xmlsec1", "--verify", "--pubkey-cert-pem",
                            (certificates_ / "SelfSigned.cer").string(), answer.string()});
  // The tool exits with 0 only if the signature verifies against this certificate. The result
  // itself is empty if the tool could not be run, hence the two messages.
  ASSERT_TRUE(verified && verified->exitedWith(0))
      << (verified ? verified->standardError : verified.error());
  const auto event = readFile(answer);
  EXPECT_NE(event.find("<PolicyId>77582EF2-BD52-4D32-8DC5-8CCD9130AA6E</PolicyId>"),
            std::string::npos)
      << event;
  EXPECT_NE(event.find("<name>hello</name>"), std::string::npos) << event;
  // Matches on local-name() so that the document's namespace need not be declared to the tool.
  const auto cpuTypes = platform::runCommand({"xmllint", "--xpath",
                                              std::string("//*[local-name()='dataClass'][@guid='") +
                                                  kHeaderClass + "']/*[local-name()='row']/@c2",
                                              answer.string()});
  ASSERT_TRUE(cpuTypes);
  // 7 is the x86_64 slice and 12 the arm64 one. Comparing the whole output also fixes the number
  // of rows, so a third slice would fail.
  EXPECT_EQ(cpuTypes->standardOutput, " c2=\"7\"\n c2=\"12\"\n") << event;
  EXPECT_NE(logs().find("ResourceDiscovery invoked"), std::string::npos) << logs();

  fileInventory->kill(SIGTERM);
  core->kill(SIGTERM);
}

}  // namespace
