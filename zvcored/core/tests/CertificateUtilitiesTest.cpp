/*
 * Exercises the life of the agent's certificate with real openssl runs and a key store inside a
 * temporary root: making it, asking whether it is there, setting its permissions and removing it.
 * A certificate has two halves, the files in a folder and an identity in the key store, and the
 * tests set these up separately so that one can be missing, foreign or unreadable while the other
 * is whole. The existence check answers true, false or an error, and much of the code is about
 * keeping false and error apart. Where a return value does not tell which way was taken, the
 * captured log does.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <map>
#include <variant>

#include "base/security/SecurityUtilities.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TestRoot.h"
#include "testing/support/WithoutCapabilities.h"
#include "zvcored/core/CertificateUtilities.h"
#include "zvcored/core/ZVCoreDaemon.h"

using namespace zv;
using testing_support::readFile;

namespace {

// Plays three parts below: the certificate's common name, the label of the identity in the key
// store and the pass phrase of the PKCS#12 bundle.
constexpr const char* kAgentId = "8E3A1C52-7B44-4D2B-9C0E-5F6A7B8C9D01";

// A run that exits with another status fails the test but still returns what it printed; the
// result is empty when the command could not be run.
std::string runOpenssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"openssl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto result = platform::runCommand(command);
  EXPECT_TRUE(result && result->exitedWith(0)) << (result ? result->standardError : result.error());
  return result ? result->standardOutput : "";
}

// Uses lstat, so a symbolic link is reported itself and not its target. The mask drops the file
// type: 0100400 becomes 0400. A missing file gives 0, the same as mode 000.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class CertificateUtilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder);
    // The existence check gives an error instead of false when this file or its folder is missing,
    // so every test starts with both.
    std::filesystem::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                               configFile);
  }

  std::filesystem::path file(std::string_view name) const { return folder / std::string(name); }

  // Must stay ahead of folder and configFile: members are initialised in the order they are
  // declared, and each of those paths is built from the one before.
  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::filesystem::path folder = root / "/Library/Application Support/Velmora/Agent/Certificates";
  std::filesystem::path configFile = folder / "openssl_self.conf";
};

}  // namespace

TEST_F(CertificateUtilitiesTest, CreatesTheKeyCertificateBundleAndKeychainIdentity) {
  // On an error value() throws, so the test fails for an error as well as for a wrong answer.
  ASSERT_FALSE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());
  auto created = CertificateUtilities::createAgentCertificate(folder, configFile, kAgentId);
  ASSERT_TRUE(created) << created.error().description();

  const auto text = runOpenssl(
      {"x509", "-in", file("SelfSigned.cer").string(), "-noout", "-text", "-subject", "-alias"});
  EXPECT_NE(text.find("subject=CN = " + std::string(kAgentId)), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  struct utsname names {};
  ::uname(&names);
  EXPECT_NE(text.find(names.nodename), std::string::npos) << "the alias is the host name";
  // The closing parenthesis is left out of the search because openssl may print the number of
  // primes after the bit count.
  EXPECT_NE(runOpenssl({"pkey", "-in", file("SelfSigned.pem").string(), "-noout", "-text"})
                .find("Private-Key: (2048 bit"),
            std::string::npos);
  // The pass phrase goes to openssl through the environment, which keeps it off the command line.
  platform::CommandOptions secret;
  secret.addedEnvironment = {std::string("ZV_TEST_PASS=") + kAgentId};
  auto bundle = platform::runCommand({"openssl", "pkcs12", "-in", file("SelfSigned.p12").string(),
                                      "-passin", "env:ZV_TEST_PASS", "-nokeys", "-info"},
                                     secret);
  ASSERT_TRUE(bundle && bundle->exitedWith(0));
  // openssl writes the details of -info to standard error and the certificate to standard output,
  // so both are searched.
  EXPECT_NE((bundle->standardOutput + bundle->standardError).find(kAgentId), std::string::npos);

  for (const auto* name : {"SelfSigned.pem", "SelfSigned.cer", "SelfSigned.p12"})
    EXPECT_EQ(modeOf(file(name)), 0400u) << name;
  EXPECT_EQ(modeOf(folder), 0700u);

  const auto identity = SecurityUtilities::identityWithLabel(kAgentId);
  ASSERT_TRUE(identity);
  // Compares contents, not names: another certificate can carry the same agent id, as a later test
  // arranges.
  EXPECT_EQ(identity->certificate().data(),
            SecurityUtilities::certificateFromPemFile(file("SelfSigned.cer"))->data());
  EXPECT_TRUE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());
  EXPECT_TRUE(log->contains("Agent certificate not found, creating..."));
  EXPECT_TRUE(log->contains("Created and imported certificate " + std::string(kAgentId) + "."));
  EXPECT_EQ(readFile(file("SelfSigned.cer")).find(kAgentId), std::string::npos)
      << "the pass phrase is not written anywhere";
}

TEST_F(CertificateUtilitiesTest, TheFolderAndTheOpensslConfigurationMustExist) {
  // All the certificate's files are present, so only the missing configuration can turn the answer
  // into an error.
  testing_support::AgentCertificates::create(folder, kAgentId);
  std::filesystem::remove(configFile);
  auto noConfig = CertificateUtilities::agentCertificateExists(folder, kAgentId);
  ASSERT_FALSE(noConfig);
  EXPECT_EQ(noConfig.error().description(),
            "The certificate configuration file (" + configFile.string() + ") was not found.");

  // The configuration is missing in this folder too, yet the error names the folder: that is
  // checked first.
  auto noFolder = CertificateUtilities::agentCertificateExists(folder / "missing", kAgentId);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().description(),
            "The certificates directory (" + (folder / "missing").string() +
                ") was not found; the installer puts its openssl_self.conf there.");
  EXPECT_FALSE(CertificateUtilities::setCertFilePermissions(folder / "missing"));
  EXPECT_FALSE(
      CertificateUtilities::createAgentCertificate(folder / "missing", configFile, kAgentId));
}

TEST_F(CertificateUtilitiesTest, AHalfFinishedCreationCountsAsNoCertificate) {
  // Files without the identity, as when the keychain import failed.
  const auto set = testing_support::AgentCertificates::create(folder, kAgentId);
  EXPECT_FALSE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());

  // An identity of another certificate under the agent id.
  testing_support::TempDir other;
  // Same agent id but a key of its own, so the label and the common name match and only the
  // certificate itself differs from the one in the folder.
  const auto otherSet = testing_support::AgentCertificates::create(other.path(), kAgentId);
  const auto otherBundle = readFile(otherSet.bundle);
  ASSERT_TRUE(KeychainUtilities::importPkcs12(
      std::vector<std::uint8_t>(otherBundle.begin(), otherBundle.end()), kAgentId,
      platform::PreferenceDomain::User));
  EXPECT_FALSE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());

  // The matching identity, but the bundle is missing.
  SecurityUtilities::identityWithLabel(kAgentId)->deleteFromKeychain();
  const auto bundle = readFile(set.bundle);
  ASSERT_TRUE(
      KeychainUtilities::importPkcs12(std::vector<std::uint8_t>(bundle.begin(), bundle.end()),
                                      kAgentId, platform::PreferenceDomain::User));
  // The one state here that counts as a certificate: all files, and an identity that matches them.
  // It shows that the false answers before came from the identity, and the next one comes from the
  // bundle alone.
  EXPECT_TRUE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());
  std::filesystem::remove(set.bundle);
  EXPECT_FALSE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());

  // True means that something was removed, even with the bundle already gone; the second call
  // finds nothing and gives false. The OpenSSL configuration stays, since making a new certificate
  // needs it.
  EXPECT_TRUE(CertificateUtilities::removeCertificateFiles(folder).value());
  EXPECT_FALSE(std::filesystem::exists(set.privateKey));
  EXPECT_FALSE(std::filesystem::exists(set.certificate));
  EXPECT_TRUE(std::filesystem::exists(configFile));
  EXPECT_FALSE(CertificateUtilities::removeCertificateFiles(folder).value());
}

// A usable identity in the key store is enough for creation to succeed without writing any file.
// To get new files for a half-made certificate, its identity has to go first.
TEST_F(CertificateUtilitiesTest, AnIdentityWithACommonNameIsTakenAsTheCertificate) {
  testing_support::TempDir other;
  const auto set = testing_support::AgentCertificates::create(other.path(), kAgentId);
  const auto bundle = readFile(set.bundle);
  ASSERT_TRUE(
      KeychainUtilities::importPkcs12(std::vector<std::uint8_t>(bundle.begin(), bundle.end()),
                                      kAgentId, platform::PreferenceDomain::User));
  ASSERT_TRUE(CertificateUtilities::createAgentCertificate(folder, configFile, kAgentId));
  EXPECT_TRUE(log->contains("Existing agent certificate found: " + std::string(kAgentId)));
  EXPECT_FALSE(std::filesystem::exists(file("SelfSigned.pem")));
}

TEST_F(CertificateUtilitiesTest, AnIdentityWithoutACommonNameDoesNotCount) {
  testing_support::TempDir other;
  const auto key = (other / "key.pem").string();
  const auto certificate = (other / "cert.pem").string();
  const auto bundle = (other / "bundle.p12").string();
  runOpenssl({"req", "-new", "-x509", "-nodes", "-newkey", "rsa:2048", "-keyout", key, "-subj",
              "/O=Without Common Name", "-out", certificate});
  // The friendly name is the agent id while the subject holds only an organisation, so the missing
  // common name is what makes creation pass this identity over.
  runOpenssl({"pkcs12", "-export", "-in", certificate, "-inkey", key, "-out", bundle, "-name",
              kAgentId, "-passout", "pass:test"});
  const auto bytes = readFile(bundle);
  ASSERT_TRUE(KeychainUtilities::importPkcs12(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                              "test", platform::PreferenceDomain::User));

  ASSERT_TRUE(CertificateUtilities::createAgentCertificate(folder, configFile, kAgentId));
  EXPECT_TRUE(log->contains("Agent certificate not found, creating..."));
  EXPECT_TRUE(std::filesystem::exists(file("SelfSigned.p12")));
}

TEST_F(CertificateUtilitiesTest, AFailingOpensslRunReportsItsStatusAndOutput) {
  testing_support::writeFile(configFile, "[ req ]\ndefault_bits = nonsense\nprompt = no\n");
  auto created = CertificateUtilities::createAgentCertificate(folder, configFile, kAgentId);
  ASSERT_FALSE(created);
  ASSERT_TRUE(
      std::holds_alternative<CertificateUtilities::Error::OpensslFailed>(created.error().value()));
  const auto description = created.error().description();
  EXPECT_TRUE(description.starts_with("The openssl command exited with status 1; stdout:\n"))
      << description;
  EXPECT_NE(description.find("\nstderr:\n"), std::string::npos);
  // The description must be longer than its fixed text with both outputs empty, so some of what
  // openssl printed is in it.
  EXPECT_GT(description.size(), std::string("The openssl command exited with status 1; "
                                            "stdout:\n\nstderr:\n")
                                    .size());
  EXPECT_FALSE(SecurityUtilities::identityWithLabel(kAgentId));
}

TEST_F(CertificateUtilitiesTest, PermissionsStopAtTheFirstMissingFile) {
  const auto set = testing_support::AgentCertificates::create(folder, kAgentId);
  std::filesystem::remove(set.bundle);
  ::chmod(set.certificate.c_str(), 0644);
  auto result = CertificateUtilities::setCertFilePermissions(folder);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().description().find("SelfSigned.p12"), std::string::npos);
  EXPECT_EQ(modeOf(set.privateKey), 0400u);
  // Still the widened mode: the certificate was not reached once the bundle was found missing.
  // After a failure, no caller may assume that the remaining files have their permissions.
  EXPECT_EQ(modeOf(set.certificate), 0644u);
}

// A read that fails says nothing about whether the certificate is there: making a new one would
// lose the shared secret stored for the present one.
TEST_F(CertificateUtilitiesTest, AKeyStoreOrFileThatCannotBeReadIsNeverTakenForAbsence) {
  // Starts from a whole certificate, so the true answer is known, and neither false nor a new
  // certificate can be right in any case below.
  ASSERT_TRUE(CertificateUtilities::createAgentCertificate(folder, configFile, kAgentId));
  const auto keychain = root / std::string(platform::SystemRoot::kKeyStoreFolder) / "System";
  std::filesystem::path identityFile;
  for (const auto& entry : std::filesystem::directory_iterator(keychain))
    if (entry.path().filename().string().starts_with("identity-")) identityFile = entry.path();
  ASSERT_FALSE(identityFile.empty());
  // Maps each regular file in both places to its contents, so a file added, removed or rewritten
  // shows up in the comparison. It reads every file, so it can run only while the modes allow
  // that.
  const auto snapshot = [&] {
    std::map<std::filesystem::path, std::string> files;
    for (const auto& place : {folder, keychain})
      for (const auto& entry : std::filesystem::recursive_directory_iterator(place))
        if (entry.is_regular_file()) files[entry.path()] = readFile(entry.path());
    return files;
  };
  const auto before = snapshot();

  struct Case {
    const char* name;
    std::filesystem::path unreadable;
    bool inKeyStore;
  };
  const Case cases[] = {{"the identity in the key store", identityFile, true},
                        {"the key store's folder", keychain, true},
                        {"the certificate file", file("SelfSigned.cer"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mode_t mode = modeOf(c.unreadable);
    ASSERT_EQ(::chmod(c.unreadable.c_str(), 0), 0);
    {
      // Root reads past any mode; without those capabilities this thread meets the mode.
      const testing_support::WithoutCapabilities unprivileged(
          {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
      // Only root needs its capabilities lowered; another user is bound by file modes anyway.
      if (::geteuid() == 0 && !unprivileged.lowered()) GTEST_SKIP() << "cannot lower capabilities";
      const auto exists = CertificateUtilities::agentCertificateExists(folder, kAgentId);
      ASSERT_FALSE(exists);
      EXPECT_TRUE(std::holds_alternative<CertificateUtilities::Error::CertificateUnreadable>(
          exists.error().value()))
          << exists.error().description();
      // The bootstrap removes and remakes a certificate it takes for missing or half-made, so it
      // has to pass the failed read on as unreadable instead.
      const auto bootstrapped = ZVCoreDaemon::bootstrapCertificate(folder, kAgentId);
      ASSERT_FALSE(bootstrapped);
      EXPECT_TRUE(bootstrapped.error().unreadable) << bootstrapped.error().description;
      // With only the certificate file unreadable, the identity can still be found and creation
      // would succeed through it without writing files, so a refusal is expected just for the key
      // store cases.
      if (c.inKeyStore) {
        EXPECT_FALSE(CertificateUtilities::createAgentCertificate(folder, configFile, kAgentId));
      }
    }
    // Comes before the snapshot, which has to read this file or folder, and before the next case,
    // which needs the rest readable.
    ASSERT_EQ(::chmod(c.unreadable.c_str(), mode), 0);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_TRUE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());
  // The single line is from the creation at the top; a second would mean that a failed read was
  // taken for absence.
  EXPECT_EQ(log->count("Agent certificate not found, creating..."), 1u);
}
