/*
 * Exercises FolderKeychain on real folders: storing, listing and deleting items, the modes and PEM
 * form of the files, and the refusal of links, special files and unreadable items. The fixture
 * makes three identities once and gives each test an empty folder of its own. Later tests cover
 * the temporary files a write leaves when its process is killed, and the two sweeps that remove
 * them.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/AtomicFile.h"
#include "platform/keychain/linux/FolderKeychain.h"
#include "platform/keychain/linux/KeychainItemFile.h"
#include "platform/keychain/tests/KeychainTestMaterial.h"
#include "platform/process/CommandRunner.h"
#include "platform/process/ProcStat.h"
#include "testing/support/TestRoot.h"
#include "testing/support/WithoutCapabilities.h"

using namespace platform;
using keychain_test::makeIdentity;

namespace {

// The identities are shared by the whole suite because making each one starts several openssl
// processes, so tests must not change them. dir_ belongs to the single test, since GoogleTest
// builds a new fixture object for each.
class FolderKeychainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    material_ = new testing_support::TempDir("keychain-material");
    agent_ = new KeychainIdentity(makeIdentity(material_->path(), "Agent", "agent-label"));
    server_ = new KeychainIdentity(makeIdentity(material_->path(), "Server", "Server"));
    // Same common name as the server certificate, but another certificate.
    twin_ = new KeychainIdentity(makeIdentity(material_->path(), "Server", "Server"));
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete server_;
    delete twin_;
    delete material_;
  }

  // Neither "nested" nor "kc" exists at first, so the first write has to create both levels below
  // the temporary folder.
  KeychainLocation location() const {
    return KeychainLocation{dir_.path(), {"nested", "kc"}, {::geteuid(), ::getegid()}, false};
  }
  static KeychainCertificate certificateOf(const KeychainIdentity& identity) {
    return {identity.certificateDer, identity.label};
  }
  std::filesystem::path keychainPath() const { return dir_ / "nested/kc"; }

  static testing_support::TempDir* material_;
  static KeychainIdentity* agent_;
  static KeychainIdentity* server_;
  static KeychainIdentity* twin_;
  testing_support::TempDir dir_;
};

testing_support::TempDir* FolderKeychainTest::material_;
KeychainIdentity* FolderKeychainTest::agent_;
KeychainIdentity* FolderKeychainTest::server_;
KeychainIdentity* FolderKeychainTest::twin_;

// Uses lstat so that a link would show its own mode, and masks off the file type to leave the
// permission bits.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

}  // namespace

// Reading a keychain whose folder is missing gives empty lists rather than an error, and must not
// create the folder as a side effect.
TEST_F(FolderKeychainTest, NeverWrittenKeychainHoldsNothing) {
  FolderKeychain keychain(location());
  EXPECT_EQ(keychain.path(), keychainPath());
  EXPECT_TRUE(keychain.certificates()->empty());
  EXPECT_TRUE(keychain.identities()->empty());
  EXPECT_FALSE(std::filesystem::exists(keychainPath()));
}

TEST_F(FolderKeychainTest, StoresCertificatesAndIdentitiesPrivately) {
  FolderKeychain keychain(location());
  ASSERT_TRUE(keychain.addCertificate(certificateOf(*server_)));
  ASSERT_TRUE(keychain.addIdentity(*agent_));

  auto certificates = keychain.certificates();
  ASSERT_TRUE(certificates);
  // One certificate held alone plus the one inside the identity: certificates() lists both,
  // identities() just the second.
  ASSERT_EQ(certificates->size(), 2u);
  auto identities = keychain.identities();
  ASSERT_TRUE(identities);
  ASSERT_EQ(identities->size(), 1u);
  EXPECT_EQ(identities->front().certificateDer, agent_->certificateDer);
  EXPECT_EQ(identities->front().privateKeyDer, agent_->privateKeyDer);
  EXPECT_EQ(identities->front().label, "agent-label");

  // The folder on the way to the keychain must be as private as the keychain itself.
  EXPECT_EQ(modeOf(dir_ / "nested"), 0700u);
  EXPECT_EQ(modeOf(keychainPath()), 0700u);
  const auto certificateFile =
      keychainPath() /
      KeychainItemFile::fileName(KeychainItemFile::Kind::Certificate, server_->certificateDer);
  const auto identityFile =
      keychainPath() /
      KeychainItemFile::fileName(KeychainItemFile::Kind::Identity, agent_->certificateDer);
  EXPECT_EQ(modeOf(certificateFile), 0600u);
  EXPECT_EQ(modeOf(identityFile), 0600u);

  // The files are ordinary PEM that the openssl command reads, label included.
  auto alias = runCommand({"openssl", "x509", "-in", identityFile, "-noout", "-alias"});
  ASSERT_TRUE(alias && alias->exitedWith(0));
  EXPECT_EQ(alias->standardOutput, "agent-label\n");
  // The key can be compared byte for byte because makeIdentity produced its DER with the same
  // openssl conversion.
  auto key = runCommand(
      {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", identityFile, "-outform", "DER"});
  ASSERT_TRUE(key && key->exitedWith(0));
  EXPECT_EQ(keychain_test::bytesOf(key->standardOutput), agent_->privateKeyDer);
}

TEST_F(FolderKeychainTest, AddingTwiceKeepsTheFirstItem) {
  FolderKeychain keychain(location());
  ASSERT_TRUE(keychain.addCertificate(certificateOf(*server_)));
  // Only the label differs. Items are told apart by the certificate's DER, from which the file
  // name is derived, so this counts as a duplicate and the stored label stays "Server".
  auto again = keychain.addCertificate({server_->certificateDer, "another label"});
  ASSERT_FALSE(again);
  EXPECT_EQ(keychain_test::statusOf(again), KeychainStatus::DuplicateItem);
  EXPECT_EQ(keychain.certificates()->front().label, "Server");
  // The same certificate may still be held as an identity.
  EXPECT_TRUE(keychain.addIdentity(*server_));
  // The two kinds have different file name prefixes, so a certificate and an identity with the
  // same DER can stand side by side, but a second identity cannot.
  EXPECT_EQ(keychain_test::statusOf(keychain.addIdentity(*server_)), KeychainStatus::DuplicateItem);
}

TEST_F(FolderKeychainTest, DeletingRemovesExactlyTheItemAskedFor) {
  FolderKeychain keychain(location());
  ASSERT_TRUE(keychain.addCertificate(certificateOf(*server_)));
  ASSERT_TRUE(keychain.addCertificate(certificateOf(*twin_)));
  ASSERT_TRUE(keychain.addIdentity(*server_));

  // Only the certificate held alone goes; the identity with the same DER is a separate item and
  // keeps its file.
  ASSERT_TRUE(keychain.deleteCertificate(server_->certificateDer));
  auto left = keychain.certificates();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);  // the twin with the same common name, and the identity
  EXPECT_EQ(keychain.identities()->size(), 1u);
  // Not found, although certificates() still lists this DER through the identity:
  // deleteCertificate does not touch identities.
  EXPECT_EQ(keychain_test::statusOf(keychain.deleteCertificate(server_->certificateDer)),
            KeychainStatus::ItemNotFound);

  // With the identity gone its certificate is no longer listed either, which leaves the twin
  // alone.
  ASSERT_TRUE(keychain.deleteIdentity(server_->certificateDer));
  EXPECT_TRUE(keychain.identities()->empty());
  ASSERT_EQ(keychain.certificates()->size(), 1u);
  EXPECT_EQ(keychain.certificates()->front().der, twin_->certificateDer);
}

TEST_F(FolderKeychainTest, RefusesAnIdentityWhoseKeyIsNotItsCertificates) {
  FolderKeychain keychain(location());
  // Certificate and key are each valid, so only a check that they belong together can refuse the
  // pair.
  KeychainIdentity mismatched = *agent_;
  mismatched.privateKeyDer = server_->privateKeyDer;
  EXPECT_EQ(keychain_test::statusOf(keychain.addIdentity(mismatched)), KeychainStatus::Parameter);
  EXPECT_EQ(keychain_test::statusOf(keychain.addCertificate({{1, 2, 3}, "junk"})),
            KeychainStatus::Decode);
  // Neither refused item may leave anything behind in the keychain.
  EXPECT_TRUE(keychain.certificates()->empty());
}

TEST_F(FolderKeychainTest, NeverFollowsLinksOrReadsSpecialOrHugeFiles) {
  FolderKeychain keychain(location());
  ASSERT_TRUE(keychain.addCertificate(certificateOf(*server_)));

  // Planted items: a link to a readable certificate elsewhere, a pipe, an oversized file.
  testing_support::writeFile(dir_ / "elsewhere.pem",
                             *KeychainItemFile::encode(certificateOf(*agent_)));
  // The planted names have the form of certificate items, so the reader cannot pass over them by
  // name and has to judge what each file is.
  std::filesystem::create_symlink(dir_ / "elsewhere.pem", keychainPath() / "certificate-LINK.pem");
  // A plain blocking open of a pipe for reading waits for a writer, so a careless reader would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo((keychainPath() / "certificate-PIPE.pem").c_str(), 0600), 0);
  // One byte over the limit, the smallest size that must be refused.
  testing_support::writeFile(keychainPath() / "certificate-HUGE.pem",
                             std::string(KeychainFolder::kMaxItemBytes + 1, 'A'));

  // Capturing has to start before the listing, whose messages are counted below.
  testing_support::LogCapture log;
  auto certificates = keychain.certificates();
  ASSERT_TRUE(certificates);
  ASSERT_EQ(certificates->size(), 1u);
  EXPECT_EQ(certificates->front().der, server_->certificateDer);
  // One message for each planted file; the good certificate is still returned.
  EXPECT_EQ(log->count("Skipping unreadable keychain item"), 3u);

  // A link in place of a folder on the way is refused, for reading and for writing.
  std::filesystem::create_directory(dir_ / "other");
  // The link is a component below the base folder, where links are refused. It is created only
  // after this object, so the check has to happen on use and not at construction.
  FolderKeychain linked(
      KeychainLocation{dir_.path(), {"link", "kc"}, {::geteuid(), ::getegid()}, false});
  std::filesystem::create_directory_symlink(dir_ / "other", dir_ / "link");
  EXPECT_EQ(keychain_test::statusOf(linked.certificates()), KeychainStatus::InvalidKeychain);
  EXPECT_EQ(keychain_test::statusOf(linked.addCertificate(certificateOf(*server_))),
            KeychainStatus::InvalidKeychain);
  // The refused write must not have created a folder behind the link.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other/kc"));
}

// A writer killed while its temporary file is there (before the move into place) leaves that
// file, which holds the identity's key; its name says whose it is, so the sweep of killed
// writers' files removes it once that writer is gone.
TEST_F(FolderKeychainTest, AKilledWritersTemporaryFileIsSweptOnceItHasEnded) {
  FolderKeychain keychain(location());
  ASSERT_TRUE(keychain.addCertificate(certificateOf(*server_)));
  const auto isItem = [](const std::string& name) {
    return KeychainItemFile::isItemName(name, KeychainItemFile::Kind::Identity) ||
           KeychainItemFile::isItemName(name, KeychainItemFile::Kind::Certificate);
  };
  // Every name in the folder that is not an item's, which during a write means the temporary file.
  const auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(keychainPath()))
      if (!isItem(entry.path().filename().string()))
        names.push_back(entry.path().filename().string());
    return names;
  };
  const pid_t writer = ::fork();
  // The child adds and deletes without end and never returns into the test framework; only the
  // SIGKILL below ends it.
  if (writer == 0) {
    for (;;) {
      (void)keychain.addIdentity(*agent_);
      (void)keychain.deleteIdentity(agent_->certificateDer);
    }
  }
  // Stopped again and again until it is caught with its temporary file there.
  bool caught = false;
  // Each look stops the writer and waits with WUNTRACED until it has really stopped, so the folder
  // holds still while it is listed. If no temporary file is there the writer runs on. The bound
  // keeps the test from looping forever.
  for (int look = 0; look < 100000 && !caught; ++look) {
    ::kill(writer, SIGSTOP);
    int status = 0;
    ::waitpid(writer, &status, WUNTRACED);
    caught = !leftovers().empty();
    if (!caught) ::kill(writer, SIGCONT);
  }
  // Its pid may be given again; its start time and the boot are not.
  const auto stat = platform::readProcEntry(writer, "stat");
  const auto started = stat ? platform::parseProcStat(*stat) : std::nullopt;
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  // Asserted only after the child is reaped, because a failing ASSERT returns at once and would
  // leave the child behind.
  ASSERT_TRUE(caught);
  ASSERT_TRUE(started);
  // The kernel writes the boot id with dashes and a newline, while the file name carries the bare
  // hexadecimal digits.
  auto boot = testing_support::readFile("/proc/sys/kernel/random/boot_id");
  std::erase_if(boot, [](char c) { return c == '-' || c == '\n'; });
  const auto left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().starts_with(".identity-")) << left.front();
  // The name holds pid, start time and boot id in this order, which together identify one process
  // even if its pid is used again.
  EXPECT_NE(left.front().find(".tmp-" + std::to_string(writer) + "-" +
                              std::to_string(started->startTime) + "-" + boot + "-"),
            std::string::npos)
      << left.front();

  // The writer has been reaped by now, so its file counts as abandoned; the stored certificate
  // must survive the sweep.
  auto removed = removeAbandonedTemporaryFiles(keychainPath());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(keychain.certificates()->size(), 1u);
}

// An earlier version named its temporary files ".tmp-" and 16 hexadecimal digits; the key
// store's own sweep removes those too, and nothing else.
TEST_F(FolderKeychainTest, ItsSweepRemovesTemporaryFilesAnEarlierVersionNamedWithoutAWriter) {
  FolderKeychain keychain(location());
  ASSERT_TRUE(keychain.addCertificate(certificateOf(*server_)));
  struct Case {
    std::string name;
    bool removed;
  };
  // The old form needs the leading dot and exactly 16 lower-case hexadecimal digits: 15, 17, an
  // upper-case letter or a "g" all leave the file alone. The form with a pid needs at least one
  // digit, and digits only, after the last dash.
  const std::vector<Case> cases = {
      {".tmp-0123456789abcdef", true},
      {".tmp-0123456789ABCDEF", false},
      {".tmp-0123456789abcde", false},
      {".tmp-0123456789abcdef0", false},
      {"tmp-0123456789abcdef", false},
      {".tmp-0123456789abcdeg", false},
      // Named by a pid alone, here a running process's: the key store's writer was killed and
      // its pid given again.
      {".identity-ab.pem.tmp-1-42", true},
      {".identity-ab.pem.tmp-1-", false},
      {".identity-ab.pem.tmp-1-4x", false},
  };
  for (const auto& c : cases) testing_support::writeFile(keychainPath() / c.name, "partial");
  testing_support::writeFile(dir_ / "elsewhere", "kept");
  // This link and the folder below have names of the old form but are not regular files, so the
  // sweep must leave them and the link's target alone.
  std::filesystem::create_symlink(dir_ / "elsewhere", keychainPath() / ".tmp-fedcba9876543210");
  std::filesystem::create_directory(keychainPath() / ".tmp-0000000000000000");

  auto removed = KeychainFolder::removeAbandonedTemporaryFiles(keychainPath());
  ASSERT_TRUE(removed);
  // The two cases marked true; the link and the folder are not counted.
  EXPECT_EQ(*removed, 2u);
  for (const auto& c : cases)
    EXPECT_EQ(std::filesystem::exists(keychainPath() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_symlink(keychainPath() / ".tmp-fedcba9876543210"));
  EXPECT_EQ(testing_support::readFile(dir_ / "elsewhere"), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(keychainPath() / ".tmp-0000000000000000"));
  EXPECT_EQ(keychain.certificates()->size(), 1u);
}

// Passing over an item that is there but cannot be read would make it look absent, and a
// caller that makes what is absent would then replace the agent's own identity.
TEST_F(FolderKeychainTest, AnItemThatCannotBeReadFailsTheListingInsteadOfLookingAbsent) {
  FolderKeychain keychain(location());
  ASSERT_TRUE(keychain.addIdentity(*agent_));
  ASSERT_TRUE(keychain.addCertificate(certificateOf(*server_)));
  std::filesystem::path identityFile;
  // The identity's file is found by its prefix, as the folder also holds a certificate.
  for (const auto& entry : std::filesystem::directory_iterator(keychainPath()))
    if (entry.path().filename().string().starts_with("identity-")) identityFile = entry.path();
  ASSERT_FALSE(identityFile.empty());
  ASSERT_EQ(::chmod(identityFile.c_str(), 0), 0);

  // Root reads past any mode; without those capabilities this thread meets the mode.
  const testing_support::WithoutCapabilities unprivileged({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
  // Only root needs its capabilities lowered; for other users mode 0 already denies reading, so
  // the test goes on.
  if (::geteuid() == 0 && !unprivileged.lowered()) GTEST_SKIP() << "cannot lower capabilities";
  EXPECT_EQ(keychain_test::statusOf(keychain.identities()), KeychainStatus::WritePermission);
  // The readable certificate does not rescue the listing, since certificates() also has to read
  // the identity's file.
  EXPECT_EQ(keychain_test::statusOf(keychain.certificates()), KeychainStatus::WritePermission);
  // Even adding a different identity fails while one is unreadable, and a failed delete must leave
  // the file in place.
  EXPECT_FALSE(keychain.addIdentity(*twin_));
  EXPECT_FALSE(keychain.deleteIdentity(agent_->certificateDer));
  EXPECT_TRUE(std::filesystem::exists(identityFile));
}
