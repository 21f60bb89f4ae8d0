// The built zvcored started as a child process inside a temporary system root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/config/identity/IOKitRegistry.h"
#include "base/config/identity/MachineIdentityRecord.h"
#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/Uuid.h"
#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/config/xpc/XPCService.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "base/security/SecurityUtilities.h"
#include "base/server/catalogues/AgentPolicyType.h"
#include "base/server/catalogues/ClientItemType.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileLock.h"
#include "platform/launchd/RecordingLaunchctl.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"
#include "platform/process/ProcStat.h"
#include "platform/root/SystemRoot.h"
#include "testing/companions/ServedCompanion.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/InstalledAgentPrograms.h"
#include "testing/support/Locations.h"
#include "testing/support/TestRoot.h"
#include "zvcored/clientitems/ClientItemDatabase.h"
#include "zvcored/core/tests/AgentRootWithServer.h"
#include "zvcored/core/tests/FakeEventProcessor.h"

using namespace zv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::readFile;

namespace {

// Paths of this form are logical: `root / path` maps them into the temporary root. The
// configuration holds them unmapped as well, which is why one test below puts this constant,
// without the root, into clientItemsDatabasePath.
constexpr const char* kProcessAgentDirectory = "/Library/Application Support/Velmora/Agent";
// Ends at the "v", so a search for it matches whatever version number the daemon prints after it.
constexpr const char* kStartLine = "Starting zvcored (com.velmora.zv.core): v";
// The frame's last line, once the core listener takes calls.
constexpr const char* kServingLine = "[com.velmora.zv.common:daemon] Waiting for connections...";
// Has to be the id of the policy that serveAPolicy makes applicable: tests look for it in the
// daemon's client item summaries and in the enabledPolicies of the saved configuration.
const Uuid kPolicyId = uuidLiteral("0E0A0006-7C1D-4E2B-9A55-000000000006");
// Used both as the ItemId of the command put on the server and as the ClientCommandId inside the
// scheduled policy; the schedule finds its command through this match.
const Uuid kShellScriptCommand = uuidLiteral("B728DA95-7B21-46B6-A210-BA5697E25144");

// Each test gets its own root, puts the daemon's input files there, then calls start() and watches
// from outside: log text, saved files, sockets, exit status and XPC calls. Settings such as
// timing.json are written before start(), so that the daemon finds them when it comes up. Searches
// cover the whole log, so a test that starts a second daemon first removes the log and the sockets
// of the one before.
class ZvcoredProcessTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so a skipped test never
  // meets a root that was not prepared.
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    core_tests::prepareDaemonRoot(root, certificates, ZV_ZVCORED);
    // The tests follow the daemon through its log, so both subsystems they search for are set down
    // to debug, one subsystem and level on each line.
    writeRootOwned("/etc/velmora/log-levels",
                   "com.velmora.zv.core debug\ncom.velmora.zv.common debug\n");
  }

  // The mode is set explicitly so that the umask has no say in it: 0644 leaves group and others
  // without write permission. The owner is not set here; a new file belongs to the user who runs
  // the test.
  void writeRootOwned(std::string_view logical, const std::string& text) {
    const auto file = root / logical;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  }

  // The daemon, started through the given command line in front of it (none by default).
  std::unique_ptr<testing_support::ChildProcess> start(std::vector<std::string> command = {}) {
    // The daemon's path goes last, so a prefix such as setpriv with its options runs it as its own
    // command. With no prefix the vector holds the daemon alone.
    command.push_back(ZV_ZVCORED);
    // ZV_ROOT is what sends the daemon to this test's root. The caller owns the process: when the
    // returned object goes out of scope, a daemon still running is killed, which the tests use by
    // giving a first start a block of its own.
    return std::make_unique<testing_support::ChildProcess>(
        command, std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
  }

  // The development server with one applicable policy; the machine trusts it and has the agent
  // installed, with a configuration naming the server and the given members besides.
  std::unique_ptr<devserver::DevServer> serveAPolicy(nlohmann::json configuration) {
    return core_tests::serveAgentRoot(root, agentDirectory, ZV_XMLSECTOOL,
                                      std::move(configuration));
  }

  // Read afresh on each call, so a polling test sees the daemon's later saves. Text that is not
  // complete JSON makes parse throw, which fails the test.
  nlohmann::json savedConfiguration() const {
    return nlohmann::json::parse(readFile(agentDirectory / "agentconfiguration.json"));
  }

  // The shared secret stored for the agent in the client item database the configuration
  // names; nothing when there is none (yet).
  std::optional<std::string> storedSharedSecret() const {
    // A configuration without the key gives an empty path. That and a file not there yet both
    // count as "no secret yet", so callers can poll this from the moment the daemon starts, and no
    // database is opened before there is one.
    const auto databasePath = savedConfiguration().value("clientItemsDatabasePath", "");
    if (databasePath.empty() || !fs::exists(root / databasePath)) return std::nullopt;
    auto database = ClientItemDatabase::create(root / databasePath);
    if (!database) return std::nullopt;
    // Two layers: the outer result says whether the query worked, the inner optional whether a
    // secret is stored. A failed query gives nothing, as an absent secret does, so a poll simply
    // tries again.
    auto secret = (*database)->encryptedClientPassword(*Uuid::parse(agentId));
    return secret ? *secret : std::nullopt;
  }

  bool requested(const devserver::DevServer& server, std::string_view path) const {
    for (const auto& request : server.requests())
      if (request.path == path) return true;
    return false;
  }

  // Before the daemon has made its log the stream fails to open and the result is an empty string,
  // so waiting can begin right after start().
  std::string logText() const {
    std::ifstream in(root / "/var/log/velmora/zvcored.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits for the line, and meanwhile checks that no service socket exists before every
  // manager has started.
  bool waitFor(std::string_view line, std::chrono::milliseconds timeout = 60s) {
    // The whole log is searched on each pass, so a line written before the call counts at once.
    // After the deadline the failure is recorded with the full log, and the false result lets the
    // caller's ASSERT_TRUE end the test.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The sockets first: a line logged before they were made is then surely in the text.
      const bool listening = socketsExist();
      const auto text = logText();
      // A socket that exists must mean that "Task polling started." is already logged. Sockets
      // left by an earlier daemon would break this check during the next start, hence their
      // removal before each restart.
      if (listening) {
        EXPECT_NE(text.find("Task polling started."), std::string::npos)
            << "a service listens before start-up ended";
      }
      if (text.find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no line \"" << line << "\" in:\n" << logText();
    return false;
  }

  // Looks for the files, not for a process behind them: one of the two is enough, and a socket
  // left by a killed daemon counts too.
  bool socketsExist() const {
    return fs::exists(root / "/var/run/velmora/com.velmora.zvcore") ||
           fs::exists(root / "/var/run/velmora/com.velmora.zvcore.client");
  }

  // The lines in this order, each after the one before.
  void expectInOrder(const std::vector<std::string>& lines) const {
    // Reads the log once and does not wait, so the caller first waits for the last line it
    // expects.
    const auto text = logText();
    size_t position = 0;
    for (const auto& line : lines) {
      // Each search begins where the last match ended, and other lines may lie between. In the
      // text "B A B", looking for "A" then "B" finds A at 2, goes on from 3 and finds the second B
      // at 4. A line listed twice must therefore be logged twice.
      const size_t found = text.find(line, position);
      // ASSERT returns from this helper alone: the test is marked failed but goes on with its next
      // statement.
      ASSERT_NE(found, std::string::npos) << "\"" << line << "\" missing or out of order in:\n"
                                          << text;
      position = found + line.size();
    }
  }

  // The -subject option adds the line beginning "subject=" that the caller compares, so that
  // comparison depends on how openssl spaces the name. If openssl fails, the expectation is
  // recorded and the empty text makes the caller's search fail too.
  std::string certificateText() const {
    auto result =
        platform::runCommand({"openssl", "x509", "-in", (certificates / "SelfSigned.cer").string(),
                              "-noout", "-text", "-subject"});
    EXPECT_TRUE(result && result->exitedWith(0));
    return result ? result->standardOutput : "";
  }

  // Declared before the paths because members are initialised in this order: agentDirectory is
  // built from root, and certificates from agentDirectory.
  testing_support::TestRoot root;
  testing_support::LogCapture log;
  fs::path agentDirectory = root / kProcessAgentDirectory;
  fs::path certificates = agentDirectory / "Certificates";
  // The id the daemon is expected to find for this machine. The tests use it as the certificate's
  // common name, as the label of the identity in the key store and as the key of the shared secret
  // in the client item database.
  const std::string agentId = core_tests::platformAgentId();
};

}  // namespace

TEST_F(ZvcoredProcessTest, FirstStartMakesTheCertificateMigratesAndOpensItsServicesLast) {
  // With an empty id the later searches would prove little: "subject=CN = " followed by nothing is
  // found in a certificate with any common name.
  ASSERT_FALSE(agentId.empty());
  // The installer's file names the server under dkwBaseUrl; after the migration the same address
  // must stand under baseUrl in agentconfiguration.json.
  testing_support::writeFile(agentDirectory / "agentconfig.json",
                             R"({"dkwBaseUrl": "https://server.example.com/Console",
                                 "installCode": "CODE-1234-WXYZ"})");
  // Differs from the platform's id, so that the two can be told apart below: the configuration's
  // agentId must come from this old file, while the certificate and the identity record must carry
  // the platform's id.
  const auto legacyId = uuidLiteral("6E7C59C2-8D6F-4F0A-9B8E-3A5D2C1B0F9E");
  testing_support::writeFile(
      agentDirectory / "qel-config.plist",
      platform::serializePropertyList(platform::PlistValue(platform::PlistValue::Dictionary{
                                          {"machine_id", legacyId.uuidString()}}),
                                      platform::PlistFormat::Binary));

  auto daemon = start();
  ASSERT_TRUE(waitFor(kServingLine));
  // The start of the core listener is the last line logged here, and it has been waited for, so
  // the whole sequence is in the text. The two socket lines come after "Task polling started.",
  // which is the order waitFor also checks while it polls.
  expectInOrder({"Checking for agent certificate...",
                 "Agent certificate not found, creating...",
                 "Created and imported certificate " + agentId + ".",
                 "Getting agent configuration...",
                 "Got agent configuration",
                 "Attempting to perform configuration migration...",
                 "Configuration migration complete.",
                 "Starting event processor manager...",
                 "Event processor started.",
                 "Starting client item manager...",
                 "Client item manager started.",
                 "Starting task manager...",
                 "Task manager started.",
                 "Starting registration manager...",
                 "Registration manager started.",
                 "Starting task polling...",
                 "Task polling started.",
                 "Starting XPC service with machServiceName com.velmora.zvcore.",
                 "Starting XPC service with machServiceName com.velmora.zvcore.client.",
                 "[com.velmora.zv.common:xpcservice] Waiting for connections...",
                 kStartLine,
                 kServingLine});

  EXPECT_NE(certificateText().find("subject=CN = " + agentId), std::string::npos);
  EXPECT_TRUE(platform::runCommand(
                  {"openssl", "pkey", "-in", (certificates / "SelfSigned.pem").string(), "-noout"})
                  ->exitedWith(0));
  EXPECT_TRUE(SecurityUtilities::identityWithLabel(agentId));

  // What programs that may not read the machine's UUID take from the daemon.
  const auto recordFile = root / MachineIdentityRecord::kLogicalPath;
  struct stat recordInfo {};
  // lstat looks at the entry itself, so a symbolic link in its place would not pass for the file
  // it points to.
  ASSERT_EQ(::lstat(recordFile.c_str(), &recordInfo), 0);
  EXPECT_EQ(recordInfo.st_uid, 0u);
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 & 07777
  // is 0644. Any further bit would fail the comparison.
  EXPECT_EQ(recordInfo.st_mode & 07777, 0644u);
  const auto record = nlohmann::json::parse(readFile(recordFile));
  EXPECT_EQ(record.value("agentIdentifier", ""), agentId);
  EXPECT_EQ(record.value("machineSecurityIdentifier", ""),
            AccountSecurityIdentifiers::machineIdentifier(agentId)->stringValue());

  const auto migrated = nlohmann::json::parse(readFile(agentDirectory / "agentconfiguration.json"));
  EXPECT_EQ(migrated.value("baseUrl", ""), "https://server.example.com/Console");
  EXPECT_EQ(migrated.value("agentId", ""), legacyId.uuidString());

  const auto core = RemoteXPCService<CoreXPCProtocol>::connect(MachServiceName::core());
  // withValueCompletion hands the completion to the remote call and returns a future; get() blocks
  // until the reply or an error has come.
  const auto registered = core.withValueCompletion<bool>([](auto& proxy, auto completion) {
                                proxy.call(&CoreXPCProtocol::isRegistered, completion);
                              })
                              .get();
  // The first check asks whether the call was answered at all, the second what the answer was.
  // Nothing has registered this agent, so the answer must be a plain false and not an error.
  ASSERT_TRUE(registered) << registered.error().description;
  EXPECT_FALSE(*registered);
  const auto client = RemoteXPCService<ClientXPCProtocol>::connect(MachServiceName::coreClient());
  const auto token =
      client
          .withValueCompletion<std::optional<std::string>>([](auto& proxy, auto completion) {
            proxy.call(&ClientXPCProtocol::retrieveBearerToken, completion);
          })
          .get();
  ASSERT_TRUE(token) << token.error().description;
  // The reply holds an optional: the call can succeed and still bring no token, so both layers are
  // checked before the text is read.
  ASSERT_TRUE(*token);
  EXPECT_TRUE(token->value().starts_with("Bearer "));
}

TEST_F(ZvcoredProcessTest, ALaterStartFindsTheCertificateAndOnlySetsPermissions) {
  testing_support::writeFile(agentDirectory / "agentconfig.json",
                             R"({"dkwBaseUrl": "https://first.example.com/Console",
                                 "installCode": "FIRST-CODE"})");
  {
    // The daemon ends with this block. It has to be gone before the second start, which would
    // otherwise find its lock and stop.
    auto first = start();
    ASSERT_TRUE(waitFor(kServingLine));
  }
  // The bytes are kept to show later that the certificate was not made again. The mode is then
  // loosened to 0644, so that the second start has something to correct back to read-only for the
  // owner.
  const auto certificate = readFile(certificates / "SelfSigned.cer");
  ::chmod((certificates / "SelfSigned.cer").c_str(), 0644);
  // Without this, waitFor(kServingLine) would find the first daemon's line and return before the
  // second one was up.
  fs::remove(root / "/var/log/velmora/zvcored.log");
  // The killed daemon's sockets stay behind; the next one replaces them when it listens.
  fs::remove(root / "/var/run/velmora/com.velmora.zvcore");
  fs::remove(root / "/var/run/velmora/com.velmora.zvcore.client");
  // An installation over this one leaves a newer installer file.
  testing_support::writeFile(agentDirectory / "agentconfig.json",
                             R"({"dkwBaseUrl": "https://second.example.com/Console",
                                 "installCode": "SECOND-CODE"})");
  // Taken from the saved configuration's own time plus one second, so the order of the two files
  // does not depend on how finely the file system keeps time.
  fs::last_write_time(agentDirectory / "agentconfig.json",
                      fs::last_write_time(agentDirectory / "agentconfiguration.json") + 1s);
  // What saves killed half way leave: temporary files of a writer that is gone, in each folder
  // the daemon saves into (the key store's too, where an earlier version named them without
  // their writer); those of a writer still running stay.
  const pid_t gone = fork();
  // The child leaves through _exit so that it neither runs the test program's exit handlers nor
  // flushes its copied buffers. Once waitpid has collected it, its pid names no process, not even
  // a zombie, until the kernel hands the number out again.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto identityFolder = (root / MachineIdentityRecord::kLogicalPath).parent_path();
  const auto keychain = root / std::string(platform::SystemRoot::kKeyStoreFolder) / "System";
  const std::string identityItem = "identity-0123456789ABCDEF0123456789ABCDEF01234567.pem";
  // Builds names in the short form with a pid alone: for agentconfiguration.json and pid 1234 it
  // gives ".agentconfiguration.json.tmp-1234-42".
  const auto temporary = [](const fs::path& folder, const std::string& name, pid_t writer) {
    return folder / fmt::format(".{}.tmp-{}-42", name, writer);
  };
  // A writer names itself by pid, start time and boot.
  auto boot = readFile("/proc/sys/kernel/random/boot_id");
  // The kernel gives 36 characters and a newline. Without the four hyphens 32 hex digits remain,
  // and they must go because hyphens separate the parts of the temporary name.
  std::erase_if(boot, [](char c) { return c == '-' || c == '\n'; });
  const auto stat = platform::parseProcStat(platform::readProcEntry(::getpid(), "stat").value());
  ASSERT_TRUE(stat);
  // The full form, with pid, start time and boot. A reused pid has another start time, and a
  // restarted machine another boot id, so this name can only mean the present test process.
  const auto ours = [&](const fs::path& folder, const std::string& name) {
    return folder / fmt::format(".{}.tmp-{}-{}-{}-42", name, ::getpid(), stat->startTime, boot);
  };
  // In the key store, a name with a pid alone is an earlier version's, whichever process holds
  // that pid now.
  const std::vector<fs::path> abandoned = {
      temporary(agentDirectory, "agentconfiguration.json", gone),
      temporary(identityFolder, "machine-identity.json", gone),
      temporary(certificates, "0123456789ABCDEF.cer", gone),
      temporary(keychain, identityItem, gone),
      keychain / ".tmp-0123456789abcdef",
      temporary(keychain, identityItem, ::getpid())};
  for (const auto& file : abandoned)
    testing_support::writeFile(file, R"({"baseUrl": "https://half)");
  // These must survive because their writer, this test process, is alive. Outside the key store a
  // name with only a living pid is enough for that; inside it only the full form is, so the same
  // short form stands in the abandoned list for the key store.
  const std::vector<fs::path> running = {
      temporary(identityFolder, "machine-identity.json", ::getpid()),
      ours(identityFolder, "machine-identity.json"), ours(keychain, identityItem)};
  for (const auto& file : running) testing_support::writeFile(file, "{");

  auto second = start();
  ASSERT_TRUE(waitFor(kServingLine));
  expectInOrder({"Checking for agent certificate...",
                 "Setting permissions for the existing cert files...",
                 "Getting agent configuration...",
                 "Attempting to update the URL and install code after an install over an "
                 "existing install...",
                 "URL and install code update complete.", "Starting event processor manager..."});
  EXPECT_EQ(logText().find("Agent certificate not found"), std::string::npos);
  for (const auto& file : abandoned) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : running) EXPECT_TRUE(fs::exists(file)) << file;
  // The number is counted per folder, not for the whole clean-up: six files go in all, but the
  // certificates folder, for one, holds a single abandoned file.
  EXPECT_NE(logText().find("Removed 1 temporary files that interrupted saves left in "),
            std::string::npos);
  EXPECT_EQ(readFile(certificates / "SelfSigned.cer"), certificate);
  EXPECT_EQ(fs::status(certificates / "SelfSigned.cer").permissions(), fs::perms::owner_read);
  EXPECT_NE(readFile(agentDirectory / "agentconfiguration.json").find("second.example.com"),
            std::string::npos);
}

TEST_F(ZvcoredProcessTest, AStartAfterAHalfFinishedCreationMakesTheCertificateAgain) {
  // Key and certificate written, then the process ended before the bundle and the import.
  const auto partial = testing_support::AgentCertificates::create(certificates, agentId);
  // Leaves key and certificate without their bundle, and nothing has been imported into the key
  // store: the state of a creation that was interrupted.
  fs::remove(partial.bundle);
  // Kept to show that the daemon made a new certificate and did not complete the old set of files.
  const auto partialCertificate = readFile(partial.certificate);

  auto daemon = start();
  ASSERT_TRUE(waitFor(kServingLine));
  expectInOrder({"Checking for agent certificate...",
                 "Removed the files of an unfinished agent certificate.",
                 "Agent certificate not found, creating...",
                 "Created and imported certificate " + agentId + "."});
  EXPECT_TRUE(fs::exists(certificates / "SelfSigned.p12"));
  EXPECT_NE(readFile(certificates / "SelfSigned.cer"), partialCertificate);
  const auto identity = SecurityUtilities::identityWithLabel(agentId);
  ASSERT_TRUE(identity);
  // Compares the certificate data of the key store's identity with that of the file, so an import
  // of some other certificate under the right label would be noticed.
  EXPECT_EQ(identity->certificate().data(),
            SecurityUtilities::certificateFromPemFile(certificates / "SelfSigned.cer")->data());
}

// A daemon that finds another one's lock stops before it writes anything; of two started at
// once, one serves and exactly one certificate is made.
TEST_F(ZvcoredProcessTest, OnlyOneDaemonRunsAndTheOtherWritesNothing) {
  ASSERT_FALSE(agentId.empty());
  const auto lockFile = root / "/var/run/velmora/com.velmora.zvcored.lock";
  // No daemon has run in this root yet, so the folder has to be made before the lock file can be
  // created in it.
  fs::create_directories(lockFile.parent_path());
  {
    // The test itself plays the other daemon. The lock is held until the end of this block; the
    // two daemons started after it find it free.
    const auto held = platform::FileLock::take(lockFile, platform::FileLock::Wait::no);
    ASSERT_TRUE(held);
    auto blocked = start();
    const auto status = blocked->wait(60s);
    ASSERT_TRUE(status);
    // WIFEXITED excludes death by a signal: the blocked daemon must end by itself, with a status
    // other than 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(blocked->standardError().find("Another zvcored already runs on this system"),
              std::string::npos)
        << blocked->standardError();
    EXPECT_FALSE(fs::exists(certificates / "SelfSigned.cer"));
    EXPECT_FALSE(fs::exists(root / MachineIdentityRecord::kLogicalPath));
    EXPECT_FALSE(SecurityUtilities::identityWithLabel(agentId));
  }

  auto first = start();
  auto second = start();
  std::optional<int> firstEnd;
  std::optional<int> secondEnd;
  // Either of the two may win, so the loop ends as soon as one has stopped. wait(0ms) does not
  // block; it gives nothing while the process is still running.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        firstEnd = first->wait(0ms);
        secondEnd = second->wait(0ms);
        return firstEnd || secondEnd;
      },
      20s));
  ASSERT_TRUE(waitFor(kServingLine));
  EXPECT_FALSE(first->wait(0ms) && second->wait(0ms)) << "one of them serves";
  const auto text = logText();
  const std::string created = "Created and imported certificate " + agentId + ".";
  const auto made = text.find(created);
  ASSERT_NE(made, std::string::npos) << text;
  // The search goes on one character behind the first match: if that lies at 100, it starts at
  // 101, so a hit can only be a second creation.
  EXPECT_EQ(text.find(created, made + 1), std::string::npos) << "a second certificate:\n" << text;
}

// A start without the installer's files ends with status 1, its reason in the log and on
// standard error, before anything listens; nothing aborts or dumps core.
TEST_F(ZvcoredProcessTest, AMissingOpensslConfigurationOrCertificatesFolderEndsTheStart) {
  const struct {
    const char* name;
    fs::path removed;
    std::string reason;
  } cases[] = {
      {"configuration", certificates / "openssl_self.conf",
       "The certificate configuration file (" + (certificates / "openssl_self.conf").string() +
           ") was not found."},
      {"folder", certificates,
       "The certificates directory (" + certificates.string() +
           ") was not found; the installer puts its openssl_self.conf there."},
  };
  // The removals add up, as nothing is put back: the second round deletes the folder from which
  // the first has already taken the file. remove_all handles a file and a folder alike.
  for (const auto& removal : cases) {
    SCOPED_TRACE(removal.name);
    fs::remove_all(removal.removed);
    auto daemon = start();
    const auto status = daemon->wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    const std::string message = "Unable to bootstrap with agent certificate: " + removal.reason;
    // The log also holds the earlier round's lines, but the reason differs between the cases, so
    // an old line cannot satisfy the search.
    EXPECT_NE(logText().find(message), std::string::npos) << logText();
    // Compared as a whole and not searched, so one more line on standard error, from an abort for
    // example, would fail the test.
    EXPECT_EQ(daemon->standardError(), "zvcored: " + message + "\nzvcored: start failed\n");
    EXPECT_FALSE(socketsExist());
  }
}

TEST_F(ZvcoredProcessTest, TheEventProcessorIsCalledOncePerInterval) {
  writeRootOwned("/etc/velmora/timing.json", R"({"eventProcessingInterval": 0.5})");
  auto fake = std::make_shared<FakeEventProcessor>(true);
  // The test process serves the event processor's name itself, and does so before the daemon
  // starts, so that the first tick already finds someone to call.
  XPCService service(MachServiceName::eventProcessor(),
                     std::static_pointer_cast<EventProcessorXPCProtocol>(fake),
                     defaultRequirement());
  ASSERT_TRUE(service.start());

  auto daemon = start();
  ASSERT_TRUE(waitFor("Event processor started."));
  // Measured when the test sees the line, which is a little after the daemon wrote it, because
  // waitFor sleeps 10 ms between reads.
  const auto started = FakeEventProcessor::Clock::now();
  std::this_thread::sleep_for(1800ms);
  const auto calls = fake->calls();
  // Ticks at 0.5, 1 and 1.5 s after start; the last call may still be on its way.
  ASSERT_GE(calls.size(), 2u) << logText();
  // Three ticks fit into 1.8 s. A fourth, due at 2 s, is allowed for because the sleep may last
  // longer than asked.
  EXPECT_LE(calls.size(), 4u);
  // The interval is 500 ms; the 100 ms of slack cover the delay between the daemon's log line and
  // the moment the test took its own time.
  EXPECT_GE(calls.front() - started, 400ms) << "the first call comes one interval after start";
  EXPECT_NE(logText().find("At least one event was processed"), std::string::npos);
}

TEST_F(ZvcoredProcessTest, RegistersWithTheServerAndStoresItsApplicablePolicy) {
  const auto server = serveAPolicy({{"installCode", "PROCESS-TEST-CODE"}});
  ASSERT_TRUE(server);
  auto& devServer = *server;
  const auto policyId = kPolicyId;

  auto daemon = start();
  ASSERT_TRUE(waitFor("Registration processed applicable policies."));
  ASSERT_EQ(devServer.registrations().size(), 1u);
  EXPECT_EQ(logText().find("PROCESS-TEST-CODE"), std::string::npos) << "install code logged";

  const auto saved = nlohmann::json::parse(readFile(agentDirectory / "agentconfiguration.json"));
  EXPECT_EQ(saved.value("platformId", ""), devServer.instanceId());
  EXPECT_EQ(saved.value("baseUrlOverride", ""), devServer.baseUrl("127.0.0.1"));
  EXPECT_FALSE(saved.value("currentServerCertificateThumbprint", "").empty());

  const auto core = RemoteXPCService<CoreXPCProtocol>::connect(MachServiceName::core());
  const auto registered = core.withValueCompletion<bool>([](auto& proxy, auto completion) {
                                proxy.call(&CoreXPCProtocol::isRegistered, completion);
                              })
                              .get();
  ASSERT_TRUE(registered) << registered.error().description;
  EXPECT_TRUE(*registered);
  const auto policies =
      core.withValueCompletion<std::vector<ClientItemSummary>>([](auto& proxy, auto completion) {
            proxy.call(&CoreXPCProtocol::clientItemSummaries, ClientItemType::agentPolicy().id(),
                       std::optional<Uuid>(), completion);
          })
          .get();
  ASSERT_TRUE(policies) << policies.error().description;
  ASSERT_EQ(policies->size(), 1u);
  EXPECT_EQ(policies->front().id(), policyId);
  EXPECT_EQ(policies->front().name(), "Sample ApplicationControlPolicyContract");
}

TEST_F(ZvcoredProcessTest, RunsTheServersTasksAndReportsWhatBecameOfThem) {
  writeRootOwned("/etc/velmora/timing.json", R"({"taskPollingInterval": 0.5})");
  const auto server = serveAPolicy({{"installCode", "PROCESS-TEST-CODE"}});
  ASSERT_TRUE(server);
  // A task names its command by item id, so both definitions are on the server before the tasks
  // are added and the daemon begins to poll.
  for (const auto& [id, sample] :
       {std::pair{"B728DA95-7B21-46B6-A210-BA5697E25144", "ShellScriptCommand"},
        std::pair{"D1DE4815-2874-4CDE-9298-138BB20F7B30", "LocalUserGroupInventoryCommand"}})
    server->clientItems().put(
        {.itemId = id,
         .xml = readFile(testing_support::sourceDirectory() / "testing/clientitems/commands" /
                         (std::string(sample) + ".xml")),
         .typeId = ClientItemType::clientCommand().id().uuidString()});
  const auto marker = root / "/script-ran";
  // addTask returns the id of this one run. Status reports and the "Running task" line use that
  // id, not the id of the command.
  const auto script = server->addTask(
      "B728DA95-7B21-46B6-A210-BA5697E25144",
      {{{"Name", "Script"},
        {"Value",
         {{"ValueType", "System.String"}, {"Value", "touch '" + marker.string() + "'"}}}}});
  const auto inventory = server->addTask("D1DE4815-2874-4CDE-9298-138BB20F7B30");
  // The local security daemon, as this test serves it on its socket in the root.
  const auto localSecurity = std::make_shared<companions::RecordingLocalSecurity>();
  const auto served = companions::ServedCompanion::serve(localSecurity);
  ASSERT_TRUE(served);

  auto daemon = start();
  const auto finished = [&](const std::string& instance) {
    const auto statuses = server->taskStatuses(instance);
    // A finished task has exactly two reports: the first with state 1, checked further down, and
    // the last with state 2. The default 0 stands for a report without the field, so such a report
    // does not count as finished.
    return statuses.size() == 2 && statuses.back().value("InstanceState", 0) == 2;
  };
  // At most 3000 rounds of 10 ms, about 30 s. The loop itself decides nothing; the assertions
  // after it do, and they print the log if time ran out.
  for (int wait = 0; wait < 3000 && !(finished(script) && finished(inventory)); ++wait)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(finished(script)) << logText();
  ASSERT_TRUE(finished(inventory)) << logText();
  EXPECT_EQ(server->taskStatuses(script).front().value("InstanceState", 0), 1);
  EXPECT_TRUE(fs::exists(marker));
  const auto calls = localSecurity->waitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().operation, "localUserGroupInventoryWithPolicyId:");
  // The inventory call carries the id of the command, not the id the server gave to this run.
  EXPECT_EQ(calls.front().id, uuidLiteral("D1DE4815-2874-4CDE-9298-138BB20F7B30"));
  expectInOrder({"Loading pending tasks from the server...", "2 task(s) received",
                 "Starting tasks...", "Running task: " + script, "Reporting task statuses..."});
}

// A scheduled policy's boot trigger becomes a job of the service manager (the recording one,
// in this root); when the machine "starts", the job's control tool asks the daemon over its
// socket to run the schedule, and the daemon runs the script and records the run.
TEST_F(ZvcoredProcessTest, ABootTriggeredScheduleRunsThroughItsJobAndTheControlTool) {
  // Written before the start, so that the daemon hands its jobs to the recording manager and not
  // to the machine's real one.
  writeRootOwned(platform::Launchctl::kSettingsFile, R"({"serviceManager": "recording"})");
  writeRootOwned("/etc/velmora/timing.json", R"({"clientItemPolicyInterval": 0.5})");
  const auto server = serveAPolicy({{"installCode", "PROCESS-TEST-CODE"}});
  ASSERT_TRUE(server);
  const auto marker = root / "/scheduled-script-ran";
  const auto scheduled = uuidLiteral("0E0A0121-7C1D-4E2B-9A55-000000000121");
  server->clientItems().put({.itemId = kShellScriptCommand.uuidString(),
                             .xml = readFile(testing_support::sourceDirectory() /
                                             "testing/clientitems/commands/ShellScriptCommand.xml"),
                             .typeId = ClientItemType::clientCommand().id().uuidString()});
  // The script appends to the marker instead of overwriting it, so the file also tells how often
  // it ran: one run leaves "booted\n", two would leave the line twice. Inside the XML the two
  // redirection signs have to be written as &gt;.
  server->clientItems().put(
      {.itemId = scheduled.uuidString(),
       .xml = fmt::format(
           R"(<RemoteScheduledClientCommandContract xmlns="http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/" xmlns:i="http://www.w3.org/2001/XMLSchema-instance" xmlns:mss="http://schemas.velmora.com/dc/Parameters/">
  <ItemId>{}</ItemId><Name>At boot</Name><ClientCommandId>{}</ClientCommandId>
  <Triggers><Trigger i:type="BootTrigger"><StartBoundary>2020-01-01T00:00:00Z</StartBoundary><Repetition/></Trigger></Triggers>
  <InputParameterValues><ParameterValue><Name>Script</Name>
    <Value mss:type="mss:string">echo booted &gt;&gt;'{}'</Value></ParameterValue></InputParameterValues>
</RemoteScheduledClientCommandContract>)",
           scheduled.uuidString(), kShellScriptCommand.uuidString(), marker.string()),
       .typeId = ClientItemType::agentPolicy().id().uuidString(),
       .subtypeId =
           AgentPolicyType(AgentPolicyType::Kind::RemoteScheduledClientCommand).id().uuidString(),
       .applicable = true});
  // The control tool as the job names it: the install folder's, let in by the daemon's services.
  const auto controlTool =
      root / (std::string(platform::SystemRoot::kInstallFolder) + "/zvagentctl");
  fs::create_directories(controlTool.parent_path());
  fs::copy_file(ZV_AGENTCTL, controlTool, fs::copy_options::overwrite_existing);
  // One path on each line. The file is written whole, so it names the three programs that talk to
  // each other here: this test, the daemon and the copied control tool.
  writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile,
                 fs::read_symlink("/proc/self/exe").string() + "\n" + ZV_ZVCORED + "\n" +
                     controlTool.string() + "\n");

  auto daemon = start();
  const auto jobFile = root / ("/Library/LaunchDaemons/com.velmora.agent." +
                               scheduled.uuidString() + ".trigger.boot.plist");
  // A second view of the recorded jobs: the daemon loads the job in its own process, and this
  // object sees it through the state they share in the root.
  platform::RecordingLaunchctl serviceManager(30s);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return fs::exists(jobFile) && serviceManager.loadedJobs().size() == 1; }, 30s))
      << logText();
  // Loading the job must not run the script; the marker may appear only after the boot trigger has
  // been fired.
  EXPECT_FALSE(fs::exists(marker));

  const auto runs = serviceManager.fire(platform::JobKind::boot);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs.front().result) << runs.front().result.error();
  EXPECT_TRUE(runs.front().result->exitedWith(0)) << runs.front().result->standardError;
  const auto schedules = agentDirectory / "schedules.json";
  // The control tool's exit does not show that the run has been recorded, so the record is waited
  // for. The marker is read only after the schedule's id has appeared in the file.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const auto text = platform::readWholeFile(schedules);
        return text && text->find(scheduled.uuidString()) != std::string::npos;
      },
      30s))
      << logText();
  EXPECT_EQ(readFile(marker), "booted\n");
  const auto records = nlohmann::json::parse(readFile(schedules));
  // One schedule takes up two elements of the array, and the second holds its results. The default
  // -1 keeps a missing "failures" field from passing as 0 failures.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].value("failures", -1), 0);
  expectInOrder({"Scheduling boot trigger for task At boot.",
                 "Scheduling " + scheduled.uuidString() + " task to be run (recording)...",
                 "Running command for " + kShellScriptCommand.uuidString() + "...",
                 "Command has ended for " + kShellScriptCommand.uuidString() + "..."});
}

// A stop used to land between the saved platform id and the stored shared secret: registered
// without the secret the user programs' verify codes need, and a transaction cut short.
TEST_F(ZvcoredProcessTest, AStopWhileARegistrationReplyIsAppliedLetsItFinishFirst) {
  const auto server = serveAPolicy({{"installCode", "PROCESS-TEST-CODE"}});
  ASSERT_TRUE(server);
  // The policy's fetch, inside the reply's application, takes a while.
  server->injectFault("/Agent/v1/clientItems",
                      {.kind = devserver::Fault::Kind::Delay, .delay = 1500ms});

  auto daemon = start();
  ASSERT_TRUE(waitFor("Registration attempting to process applicable policies..."));
  // Waits up to 2000 times 10 ms, about 20 s, until the daemon has asked for its policy. From then
  // on the delayed answer holds it for 1.5 s in the middle of applying the reply.
  for (int wait = 0; wait < 2000 && !requested(*server, "/Agent/v1/clientItems"); ++wait)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(requested(*server, "/Agent/v1/clientItems"));
  ASSERT_EQ(savedConfiguration().value("platformId", ""), server->instanceId());
  // Together with the line above this pins down the moment: the platform id is saved and the
  // secret is not. If the secret were there already, the stop would come too late to test
  // anything.
  EXPECT_FALSE(storedSharedSecret()) << "the stop must come before the secret is stored";
  daemon->kill(SIGTERM);

  const auto status = daemon->wait(60s);
  ASSERT_TRUE(status);
  // Status 0 through a normal exit shows that the daemon handled SIGTERM itself; the signal's
  // default action would have ended it without an exit status.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << logText();
  expectInOrder({"Received signal 15; stopping once the running work has finished...",
                 "Registration processed applicable policies.", "Stopped."});
  EXPECT_TRUE(storedSharedSecret());
  // SQLite keeps a "-journal" file beside the database during a transaction and normally deletes
  // it on commit, so one left behind would point to a transaction that was cut short.
  for (const auto& entry : fs::recursive_directory_iterator(agentDirectory))
    EXPECT_FALSE(entry.path().string().ends_with("-journal")) << entry.path();
}

TEST_F(ZvcoredProcessTest, ARegisteredAgentWithoutItsSharedSecretRegistersAgainAtStart) {
  auto server = serveAPolicy({});
  ASSERT_TRUE(server);
  // What a stop during an earlier registration left: registered, with the database of the
  // server, but no secret stored.
  auto configuration = savedConfiguration();
  configuration["platformId"] = server->instanceId();
  // The path is written as the daemon reads it, without the test's root. Its file name is derived
  // from the platform id and the server's address; the file itself is not created here, so there
  // is no secret to find.
  configuration["clientItemsDatabasePath"] =
      std::string(kProcessAgentDirectory) + "/ClientItems/" +
      *AgentConfiguration::clientItemsDbName(Uuid::parse(server->instanceId()), server->baseUrl());
  testing_support::writeFile(agentDirectory / "agentconfiguration.json", configuration.dump());

  auto daemon = start();
  ASSERT_TRUE(
      waitFor("The agent is registered but holds no shared secret; registering again "
              "to get one."));
  ASSERT_TRUE(waitFor("Registration processed applicable policies."));
  // The secret may be stored a little after the line about the policies is logged, so it is polled
  // for, for up to about 20 s.
  for (int wait = 0; wait < 2000 && !storedSharedSecret(); ++wait)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(storedSharedSecret());
  // The earlier registration was only written into the configuration and never reached this
  // server, so the one counted here is the renewed one.
  EXPECT_EQ(server->registrations().size(), 1u);

  // With the secret stored, the next start has nothing to say about it.
  daemon->kill(SIGTERM);
  ASSERT_TRUE(daemon->wait(60s));
  fs::remove(root / "/var/log/velmora/zvcored.log");
  fs::remove(root / "/var/run/velmora/com.velmora.zvcore");
  fs::remove(root / "/var/run/velmora/com.velmora.zvcore.client");
  auto again = start();
  // The absence of a message means something only when the start has come far enough to have
  // logged it; the attempt to register is taken as that point.
  ASSERT_TRUE(waitFor("Attempting to register to "));
  EXPECT_EQ(logText().find("holds no shared secret"), std::string::npos);
}

// A client item database that cannot be read (no database at all, or cut short) is set aside
// at start and replaced: what could still be read of it is kept, the shared secret and the
// client passwords above all, and the store is synchronised with the server in full at once, so
// the policy is in force again after one cycle, long before the regular one.
TEST_F(ZvcoredProcessTest, AnUnreadableClientItemDatabaseIsSetAsideRebuiltAndSynchronised) {
  // With an hour between regular cycles, a policy that is back within the 60 s allowed below must
  // come from the synchronisation run at once.
  writeRootOwned("/etc/velmora/timing.json", R"({"clientItemPolicyInterval": 3600})");
  auto server = serveAPolicy({{"installCode", "PROCESS-TEST-CODE"}});
  ASSERT_TRUE(server);
  const auto restart = [&] {
    fs::remove(root / "/var/log/velmora/zvcored.log");
    fs::remove(root / "/var/run/velmora/com.velmora.zvcore");
    fs::remove(root / "/var/run/velmora/com.velmora.zvcore.client");
    return start();
  };
  // Waits for the end as well as sending the signal: the database is damaged next, and no daemon
  // may still have it open or write to it.
  const auto stop = [](auto& daemon) {
    daemon->kill(SIGTERM);
    ASSERT_TRUE(daemon->wait(60s));
  };
  // The policy is in force when the cycle has listed it in the configuration.
  const auto policyEnabled = [&] {
    const auto policies = savedConfiguration().value("enabledPolicies", nlohmann::json::array());
    // The id must be listed exactly once. A configuration without the list counts as an empty one,
    // so polling works before the cycle has saved it.
    return std::ranges::count(policies, nlohmann::json(kPolicyId.uuidString())) == 1;
  };
  {
    auto first = start();
    ASSERT_TRUE(waitFor("Registration processed applicable policies."));
    stop(first);
  }
  const auto databaseFile = root / savedConfiguration().value("clientItemsDatabasePath", "");
  const auto aside = databaseFile.string() + ".unreadable";
  const Uuid serviceAccount = uuidLiteral("AAAAAAAA-0000-0000-0000-00000000000A");

  // The damage is done while no daemon runs. secretKept says whether the shared secret and the
  // added password can still be read from what is left, and selects the checks made after the
  // restart.
  struct Case {
    std::string name;
    std::function<void()> damage;
    bool secretKept;
  };
  for (const auto& test : std::vector<Case>{
           {"garbage", [&] { testing_support::writeFile(databaseFile, std::string(8192, 'Z')); },
            false},
           // A client password beside the secret, and items enough that the cut falls behind
           // both of them.
           {"truncated",
            [&] {
              auto database = ClientItemDatabase::create(databaseFile);
              ASSERT_TRUE(database);
              ASSERT_TRUE((*database)->addEncryptedClientPassword(serviceAccount, "h", "PASSWORD"));
              // 100 items of 3,000 characters are 300,000 characters of XML, so half of the file
              // still reaches far beyond the passwords. The padding to twelve digits makes valid
              // ids: 1 becomes 000000000001.
              for (int number = 1; number <= 100; ++number)
                ASSERT_TRUE((*database)->save(ClientItem{
                    .itemId = *Uuid::parse(fmt::format("CCCCCCCC-0000-0000-0000-{:012d}", number)),
                    .typeId = uuidLiteral("78C51630-25B6-4222-9C4D-3441A98FC3FC"),
                    .xml = std::string(3000, 'x'),
                    .lastModifiedTimeAsMillisecondsSince1970 = 1000}));
              // Closes the test's connection before the file is cut, so that nothing is written to
              // it afterwards.
              database->reset();
              fs::resize_file(databaseFile, fs::file_size(databaseFile) / 2);
            },
            true}}) {
    SCOPED_TRACE(test.name);
    // Also joins the rounds: the second one can start only if the first has got the secret back.
    ASSERT_TRUE(storedSharedSecret());
    fs::remove(aside);
    auto configuration = savedConfiguration();
    // Takes the policy off the list, so that policyEnabled can become true only through a cycle of
    // the daemon started next.
    configuration.erase("enabledPolicies");
    testing_support::writeFile(agentDirectory / "agentconfiguration.json", configuration.dump());
    test.damage();
    const auto damaged = readFile(databaseFile);

    auto daemon = restart();
    ASSERT_TRUE(waitFor("Failed to create new client item database: "));
    ASSERT_TRUE(waitFor("The client item database " + databaseFile.string() +
                        " could not be read; it was set aside as " + aside +
                        " (readable by root only) and a new database made in its place, with "
                        "what could still be read of it: "));
    EXPECT_EQ(readFile(aside), damaged);
    struct stat status {};
    ASSERT_EQ(::stat(aside.c_str(), &status), 0);
    // No permission may be left for group or others: 0600 & 077 is 0, while 0640 & 077 would be
    // 040.
    EXPECT_EQ(status.st_mode & 077, 0u);
    // An equality of two truths: the log must speak of two passwords, the agent's secret and the
    // service account's, exactly when the case expects them to be kept.
    EXPECT_EQ(logText().find("2 client passwords") != std::string::npos, test.secretKept);
    const auto lostSecret =
        "The agent's shared secret could not be read from the set-aside client item database: "
        "the agent must be registered again to get it back, and until then no offline verify "
        "code can be given.";
    // The line follows the one above: it may not be written yet.
    if (!test.secretKept) {
      EXPECT_TRUE(waitFor(lostSecret)) << logText();
    }
    if (test.secretKept) {
      auto database = ClientItemDatabase::create(databaseFile);
      ASSERT_TRUE(database);
      // This password was put into the local database alone, so it can only have come out of the
      // file that was set aside.
      EXPECT_EQ((*database)->encryptedClientPassword(serviceAccount).value_or(""), "PASSWORD");
    }

    // The cycle that the synchronisation runs at once puts the server's policy in force again,
    // and the registration at start gets a lost secret back.
    EXPECT_TRUE(testing_support::eventually(policyEnabled, 60s)) << logText();
    EXPECT_TRUE(testing_support::eventually([&] { return storedSharedSecret().has_value(); }, 60s));
    if (test.secretKept) {
      // Checked after the policy and the secret have both been waited for, so a message logged
      // late in the start would be in the text by now.
      EXPECT_EQ(logText().find(lostSecret), std::string::npos) << logText();
    }
    stop(daemon);
  }
}

// A key store that cannot be read says nothing about whether the certificate is there: making
// a new one would lose the shared secret stored for the present one.
TEST_F(ZvcoredProcessTest, AKeyStoreThatCannotBeReadStopsStartUpAndLeavesEverythingAlone) {
  // Mode 0 does not keep root out of a file as long as it holds the capabilities that override
  // permissions, so the daemon has to be started without them.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the daemon without root's power over modes";
  {
    auto first = start();
    ASSERT_TRUE(waitFor(kServingLine));
  }
  const auto keychain = root / std::string(platform::SystemRoot::kKeyStoreFolder) / "System";
  // Maps each regular file in both folders to its content, so comparing two snapshots shows a file
  // that was added, removed, renamed or rewritten. Modes are not part of it.
  const auto snapshot = [&] {
    std::map<fs::path, std::string> files;
    for (const auto& place : {certificates, keychain})
      for (const auto& entry : fs::recursive_directory_iterator(place))
        if (entry.is_regular_file()) files[entry.path()] = readFile(entry.path());
    return files;
  };
  const auto before = snapshot();
  fs::path identityFile;
  for (const auto& entry : fs::directory_iterator(keychain))
    if (entry.path().filename().string().starts_with("identity-")) identityFile = entry.path();
  ASSERT_FALSE(identityFile.empty());
  ASSERT_EQ(::chmod(identityFile.c_str(), 0), 0);
  fs::remove(root / "/var/log/velmora/zvcored.log");
  fs::remove(root / "/var/run/velmora/com.velmora.zvcore");
  fs::remove(root / "/var/run/velmora/com.velmora.zvcore.client");

  // When root runs a program, the new process gets the capabilities of the inheritable and the
  // bounding set together, so both have to lose them. dac_override and dac_read_search are the two
  // that let a process read a file against its mode.
  auto daemon = start({"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                       "--bounding-set=-dac_override,-dac_read_search"});
  const auto status = daemon->wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == EXIT_FAILURE) << logText();
  EXPECT_NE(logText().find("The agent certificate could not be read: "), std::string::npos)
      << logText();
  EXPECT_NE(logText().find("the certificate files and the key store are left as they are."),
            std::string::npos);
  EXPECT_EQ(logText().find("Agent certificate not found"), std::string::npos);
  EXPECT_FALSE(socketsExist());
  // Gives the identity its owner permissions back before the folders are read again; the
  // comparison is about contents, so this change of mode does not affect it.
  ASSERT_EQ(::chmod(identityFile.c_str(), 0600), 0);
  EXPECT_EQ(snapshot(), before);
}
