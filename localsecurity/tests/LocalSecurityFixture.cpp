/*
 * Builds the test folders and processes that the local security tests run on. Account files are
 * written below a folder first, then the process-wide directory settings and directory service are
 * pointed at that folder, and teardown points them away again before the folder goes. The larger
 * fixture also writes the same folder into a settings file for child processes, and registers
 * services whose factories read the fixture's members when they run. Its helpers prepare a server
 * or a core daemon in a fixed order: the files a program reads are in place before it starts, and
 * the values known after a start are written afterwards.
 */
#include "localsecurity/tests/LocalSecurityFixture.h"

#include <sys/stat.h>

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/Constants.h"
#include "base/config/util/Base64.h"
#include "base/security/SecurityUtilities.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/manager/MacLocalAccountManager.h"
#include "localsecurity/tests/FakeServiceAccount.h"
#include "localsecurity/tests/ProvisioningFixture.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/linux/AccountFileChanges.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/Eventually.h"
#include "testing/support/InstalledAgentPrograms.h"

namespace localsecurity_test {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::localsecurity;

void writeAccounts(const fs::path& folder) {
  // In ada's full name the comma after \x01 ends the hex escape; a digit or a letter from a to f
  // there would become part of the character. The commas also separate the subfields of the full
  // name field, so the name proper stops before the first one.
  testing_support::writeFile(folder / "etc/passwd",
                             "root:x:0:0:root:/root:/bin/bash\n"
                             "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                             "ada:x:1000:1000:<Ada & \"Lovelace\"]]>\x01,,,:/home/ada:/bin/bash\n"
                             "bob:x:1001:1001:Bob:/home/bob:/bin/bash\n"
                             "cara:x:1002:1002::/home/cara:/bin/bash\n"
                             "dan:x:1003:1003:Dan:/home/dan:/bin/bash\n"
                             "odd:x:twelve:100:Odd:/home/odd:/bin/sh\n"
                             "ada:x:1004:1004:Ada Again:/home/ada2:/bin/bash\n");
  // The third field is the day of the last change and the eighth the day of expiry, both counted
  // from 1 January 1970. Cara has 0 and 1: a change is due at the next login, and the account
  // ended on 2 January 1970. The "!" before bob's hash locks the password but keeps the hash.
  // "$6$salt$hash" is too short to be a SHA-512 hash, so no password matches it.
  testing_support::writeFile(folder / "etc/shadow",
                             "root:*:19000:0:99999:7:::\n"
                             "daemon:*:19000:0:99999:7:::\n"
                             "ada:$6$salt$hash:19500:0:99999:7:::\n"
                             "bob:!$6$salt$hash:19501:0:99999:7:::\n"
                             "cara:$6$salt$hash:0:0:99999:7::1:\n"
                             "odd:*:19000:0:99999:7:::\n");
  ::chmod((folder / "etc/shadow").c_str(), 0640);
  // The member lists here are repeated in etc/gshadow below; a change to one needs the same change
  // in the other.
  testing_support::writeFile(folder / "etc/group",
                             "root:x:0:\n"
                             "sudo:x:27:ada,bob,ada,staff,ghost\n"
                             "ada:x:1000:\n"
                             "staff:x:50:cara,dan\n"
                             "empty:x:60:\n");
  testing_support::writeFile(folder / "etc/gshadow",
                             "root:*::\nsudo:*::ada,bob,ada,staff,ghost\nada:!::\n"
                             "staff:!::cara,dan\nempty:!::\n");
  // Name and value are separated by a tab here, while the two files under etc/security use an
  // equals sign with spaces.
  testing_support::writeFile(folder / "etc/login.defs",
                             "# Password aging controls:\nPASS_MAX_DAYS\t90\nPASS_MIN_DAYS\t0\n");
  // The commented 8 stands before the active 12, so a reader that overlooked the comment sign
  // could answer 8. The faillock file below does the same with deny, 3 against 4.
  testing_support::writeFile(folder / "etc/security/pwquality.conf", "# minlen = 8\nminlen = 12\n");
  // The bracketed control field of the second line holds a space, so splitting the line at every
  // blank would cut that field in two and shift the module name.
  testing_support::writeFile(
      folder / "etc/pam.d/common-password",
      "password\trequisite\tpam_pwhistory.so remember=5 use_authtok\n"
      "password\t[success=1 default=ignore]\tpam_unix.so obscure yescrypt\n");
  testing_support::writeFile(folder / "etc/security/faillock.conf",
                             "# deny = 3\ndeny = 4\nunlock_time = 900\n");
}

// The files are written before the directory service is made over them. Settings and service
// belong to the process, not to this object, so TearDown has to undo both.
void AccountFilesTest::SetUp() {
  writeAccounts(accounts.path());
  platform::DirectorySettings::set({.accountRoot = accounts.path()});
  platform::setDirectoryServiceForTesting(
      std::make_shared<platform::AccountFilesDirectory>(accounts.path()));
}

// Runs before the members are destroyed, so the process has let go of the folder by the time the
// temporary folder is removed.
void AccountFilesTest::TearDown() {
  platform::setDirectoryServiceForTesting(nullptr);
  platform::DirectorySettings::set({});
}

// The base class comes first because agentPath and the journal folder lie in the root it prepares.
// The transport is made from the second configuration, the one read after the ids were written.
void LocalSecurityTest::SetUp() {
  EventSpoolTest::SetUp();
  testing_support::writeFile(agentPath("agentconfiguration.json"),
                             std::string(R"({"agentId": ")") + events_test::kAgentId +
                                 R"(", "platformId": ")" + kPlatformId + R"("})");
  // The signer keeps the configuration it was made with: both are made again.
  configuration_ =
      std::make_unique<AgentConfiguration>(std::string(Constants::File::agentConfiguration));
  auto transport = EventTransport::make(*configuration_);
  // A failure leaves this function before accounts and services are in place. The test body is
  // then skipped, but TearDown still runs, and its two resets do not depend on the steps below.
  ASSERT_TRUE(transport) << transport.error().description();
  eventTransport_ = *transport;
  journal_ = std::make_shared<AccountChangeJournal>(journalFolder());

  writeAccounts(accounts());
  // The settings file tells programs started with this root where the accounts are; the two calls
  // after it do the same for this process.
  writeRootOwned(platform::DirectorySettings::kSettingsFile,
                 R"({"accountRoot": ")" + accounts().string() + R"("})");
  platform::DirectorySettings::set({.accountRoot = accounts()});
  platform::setDirectoryServiceForTesting(
      std::make_shared<platform::AccountFilesDirectory>(accounts()));

  using Lifetime = DependencyContainer::Lifetime;
  // The fixture's unique_ptr owns the configuration, so the shared pointer gets a deleter that
  // does nothing; a real one would free the object twice. The pointer handed out must not outlive
  // configuration_.
  services_.registerService<AgentConfiguration>(
      std::string(LocalSecurityServiceKey::agentConfiguration), Lifetime::newEachTime,
      [this] { return std::shared_ptr<AgentConfiguration>(configuration_.get(), [](auto*) {}); });
  // The lambda captures the fixture and not the pointer, so it hands out what the member holds
  // when the factory runs. The service account and journal factories work the same way.
  services_.registerService<EventTransporter>(std::string(LocalSecurityServiceKey::eventTransport),
                                              Lifetime::onePerProcess,
                                              [this] { return eventTransport_; });
  services_.registerService<ServiceAccount>(std::string(LocalSecurityServiceKey::serviceAccount),
                                            Lifetime::onePerProcess,
                                            [this] { return serviceAccount_; });
  services_.registerService<ClientPasswordStore>(
      std::string(LocalSecurityServiceKey::clientPasswordStore), Lifetime::onePerProcess,
      [] { return std::make_shared<MemoryPasswordStore>(); });
  services_.registerService<AccountChangeJournal>(
      std::string(LocalSecurityServiceKey::accountChangeJournal), Lifetime::onePerProcess,
      [this] { return journal_; });
  services_.registerService<LocalAccountManager>(
      std::string(LocalSecurityServiceKey::localAccountManager), Lifetime::onePerProcess,
      [this]() -> std::shared_ptr<LocalAccountManager> {
        // The writer of changes and the manager are given the same fixture folder; with different
        // folders a change would land where the manager does not look.
        auto manager = MacLocalAccountManager::make(
            *SystemConfig::make(), serviceAccount_,
            std::make_shared<platform::AccountFileChanges>(accounts()), accounts());
        // An ASSERT cannot be used in a lambda that returns a value, so a failure is recorded here
        // and a null manager is returned below.
        EXPECT_TRUE(manager);
        return manager ? *manager : nullptr;
      });
}

void LocalSecurityTest::TearDown() {
  platform::setDirectoryServiceForTesting(nullptr);
  platform::DirectorySettings::set({});
}

// The server goes first, because its CA file, certificate and URL are read from the running
// server. The agent configuration is then written as a whole, ids included. Just the file changes:
// configuration_ and the transport from SetUp are not made again here.
std::unique_ptr<devserver::DevServer> LocalSecurityTest::startTrustedServer() {
  auto started = devserver::DevServer::start({.dataFolder = root_ / "/var/lib/devserver"});
  EXPECT_TRUE(started) << (started ? "" : started.error());
  if (!started) return nullptr;
  auto& server = **started;
  writeRootOwned("/etc/ssl/certs/ca-certificates.crt",
                 testing_support::readFile(root_ / "/var/lib/devserver/pki/dev-ca.pem"));
  const auto der = base64Decode(server.serverCertificateBase64());
  EXPECT_TRUE(der);
  if (!der) return nullptr;
  const auto certificate =
      SecurityUtilities::addCertificate(*der, platform::PreferenceDomain::System);
  EXPECT_TRUE(certificate);
  if (!certificate) return nullptr;
  testing_support::writeFile(agentPath("agentconfiguration.json"),
                             std::string(R"({"agentId": ")") + events_test::kAgentId +
                                 R"(", "platformId": ")" + kPlatformId + R"(", "baseUrl": ")" +
                                 server.baseUrl() +
                                 R"(", "currentServerCertificateThumbprint": ")" +
                                 certificate->sha1Fingerprint() + R"("})");
  // Moving the pointer out leaves the server object where it is.
  return std::move(*started);
}

// Sets mode 0644 explicitly, so the umask has no say in who may write the file. No owner is set: a
// file created here belongs to the user running the test.
void LocalSecurityTest::writeRootOwned(std::string_view logical, const std::string& text) const {
  const auto file = root_ / logical;
  testing_support::writeFile(file, text);
  ::chmod(file.c_str(), 0644);
}

platform::CommandResult LocalSecurityTest::runInRoot(const std::vector<std::string>& command,
                                                     std::chrono::seconds timeout) const {
  platform::CommandOptions options;
  options.timeout = timeout;
  // The sanitizer build's runtime would otherwise refuse to start the client.
  options.addedEnvironment = {"ZV_ROOT=" + root_.path().string(),
                              "ASAN_OPTIONS=verify_asan_link_order=0"};
  // Just an error from runCommand fails the test. A program that ran and exited with an error
  // status is an ordinary result, which the caller has to check.
  auto result = platform::runCommand(command, options);
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return result ? *result : platform::CommandResult{};
}

std::unique_ptr<testing_support::ChildProcess> LocalSecurityTest::startCoreDaemon(
    const std::string& coreDaemon, const std::vector<std::string>& programs) const {
  // /proc/self/exe links to the running test binary, which calls the daemons itself and so needs a
  // line of its own. The file holds one path per line and replaces the list written before.
  std::string trusted = fs::read_symlink("/proc/self/exe").string() + "\n";
  for (const auto& program : programs) trusted += program + "\n";
  writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile, trusted);
  testing_support::InstalledAgentPrograms::install(root_.path());
  // The option lets the copy succeed when the file is already there; without it copy_file would
  // throw.
  fs::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                agentPath("Certificates/openssl_self.conf"), fs::copy_options::overwrite_existing);
  auto core = std::make_unique<testing_support::ChildProcess>(
      std::vector<std::string>{coreDaemon},
      std::vector<std::string>{"ZV_ROOT=" + root_.path().string()});
  // The core daemon opens its client item database only once it has worked out the server's
  // name for it, a moment after its service is up.
  const auto log = [this] {
    return testing_support::readFile(root_ / "/var/log/velmora/zvcored.log");
  };
  // The log is read afresh on each try, for up to 60 seconds.
  const bool open = testing_support::eventually(
      [&] { return log().find("ClientItemsDb changed from:") != std::string::npos; },
      std::chrono::seconds(60));
  EXPECT_TRUE(open) << log() << core->standardError();
  return open ? std::move(core) : nullptr;
}

std::vector<fs::path> LocalSecurityTest::spooledEvents() const {
  std::vector<fs::path> files;
  // A directory_iterator over a missing folder would throw, so a spool that was not yet made
  // counts as empty.
  if (!fs::exists(readyFolder())) return files;
  for (const auto& entry : fs::directory_iterator(readyFolder()))
    if (entry.path().string().ends_with(".evt.xml")) files.push_back(entry.path());
  // Directory order is unspecified. Sorting by path makes the result repeatable, but says nothing
  // about which event was written first.
  std::ranges::sort(files);
  return files;
}

}  // namespace localsecurity_test
