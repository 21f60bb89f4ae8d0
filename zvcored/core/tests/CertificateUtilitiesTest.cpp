#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "base/security/SecurityUtilities.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TestRoot.h"
#include "zvcored/core/CertificateUtilities.h"

using namespace zv;
using testing_support::readFile;

namespace {

constexpr const char* kAgentId = "8E3A1C52-7B44-4D2B-9C0E-5F6A7B8C9D01";

std::string runOpenssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"openssl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto result = platform::runCommand(command);
  EXPECT_TRUE(result && result->exitedWith(0)) << (result ? result->standardError : result.error());
  return result ? result->standardOutput : "";
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class CertificateUtilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                               configFile);
  }

  std::filesystem::path file(std::string_view name) const { return folder / std::string(name); }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::filesystem::path folder = root / "/Library/Application Support/Velmora/Agent/Certificates";
  std::filesystem::path configFile = folder / "openssl_self.conf";
};

}  // namespace

TEST_F(CertificateUtilitiesTest, CreatesTheKeyCertificateBundleAndKeychainIdentity) {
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
  EXPECT_NE(runOpenssl({"pkey", "-in", file("SelfSigned.pem").string(), "-noout", "-text"})
                .find("Private-Key: (2048 bit"),
            std::string::npos);
  platform::CommandOptions secret;
  secret.addedEnvironment = {std::string("ZV_TEST_PASS=") + kAgentId};
  auto bundle = platform::runCommand({"openssl", "pkcs12", "-in", file("SelfSigned.p12").string(),
                                      "-passin", "env:ZV_TEST_PASS", "-nokeys", "-info"},
                                     secret);
  ASSERT_TRUE(bundle && bundle->exitedWith(0));
  EXPECT_NE((bundle->standardOutput + bundle->standardError).find(kAgentId), std::string::npos);

  for (const auto* name : {"SelfSigned.pem", "SelfSigned.cer", "SelfSigned.p12"})
    EXPECT_EQ(modeOf(file(name)), 0400u) << name;
  EXPECT_EQ(modeOf(folder), 0700u);

  const auto identity = SecurityUtilities::identityWithLabel(kAgentId);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->certificate().data(),
            SecurityUtilities::certificateFromPemFile(file("SelfSigned.cer"))->data());
  EXPECT_TRUE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());
  EXPECT_TRUE(log->contains("Agent certificate not found, creating..."));
  EXPECT_TRUE(log->contains("Created and imported certificate " + std::string(kAgentId) + "."));
  EXPECT_EQ(readFile(file("SelfSigned.cer")).find(kAgentId), std::string::npos)
      << "the pass phrase is not written anywhere";
}

TEST_F(CertificateUtilitiesTest, TheFolderAndTheOpensslConfigurationMustExist) {
  testing_support::AgentCertificates::create(folder, kAgentId);
  std::filesystem::remove(configFile);
  auto noConfig = CertificateUtilities::agentCertificateExists(folder, kAgentId);
  ASSERT_FALSE(noConfig);
  EXPECT_EQ(noConfig.error().description(),
            "The certificate configuration file (" + configFile.string() + " was not found.");

  auto noFolder = CertificateUtilities::agentCertificateExists(folder / "missing", kAgentId);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().description(),
            "The certificates directory (" + (folder / "missing").string() + " was not found.");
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
  EXPECT_TRUE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());
  std::filesystem::remove(set.bundle);
  EXPECT_FALSE(CertificateUtilities::agentCertificateExists(folder, kAgentId).value());

  EXPECT_TRUE(CertificateUtilities::removeCertificateFiles(folder).value());
  EXPECT_FALSE(std::filesystem::exists(set.privateKey));
  EXPECT_FALSE(std::filesystem::exists(set.certificate));
  EXPECT_TRUE(std::filesystem::exists(configFile));
  EXPECT_FALSE(CertificateUtilities::removeCertificateFiles(folder).value());
}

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
  EXPECT_EQ(modeOf(set.certificate), 0644u);
}
