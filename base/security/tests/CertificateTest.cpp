#include <gtest/gtest.h>

#include "base/security/SecurityUtilities.h"
#include "base/security/tests/SecurityTestMaterial.h"
#include "testing/support/TestRoot.h"

using security_test::material;
using zv::SecurityError;
using zv::SecurityUtilities;
using Code = SecurityError::Code;

namespace {

std::string opensslThumbprint(const std::filesystem::path& certificate) {
  // "sha1 Fingerprint=AB:CD:...\n"
  std::string text = security_test::run(
      {"openssl", "x509", "-in", certificate, "-noout", "-fingerprint", "-sha1"});
  text = text.substr(text.find('=') + 1);
  std::erase(text, ':');
  std::erase(text, '\n');
  return text;
}

std::vector<std::uint8_t> derOf(const std::filesystem::path& certificate) {
  return security_test::bytes(
      security_test::run({"openssl", "x509", "-in", certificate, "-outform", "DER"}));
}

}  // namespace

TEST(CertificateTest, ReadsDerAndPemAlike) {
  const auto der = derOf(material().agentCertificate);
  auto fromDer = SecurityUtilities::certificateFromDer(der);
  auto fromFile = SecurityUtilities::certificateFromPemFile(material().agentCertificate);
  ASSERT_TRUE(fromDer && fromFile);
  EXPECT_EQ(fromDer->data(), der);
  EXPECT_EQ(fromFile->data(), der);
  EXPECT_EQ(fromFile->sha1Fingerprint(), opensslThumbprint(material().agentCertificate));
  EXPECT_EQ(fromFile->cn(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(fromFile->issuerName(), "CN=3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_TRUE(fromFile->publicKey());
}

TEST(CertificateTest, ReadsTheTrustedCertificateFormThatSetAliasWrites) {
  const std::string aliased = security_test::read(material().aliasedCertificate);
  ASSERT_NE(aliased.find("-----BEGIN TRUSTED CERTIFICATE-----"), std::string::npos);
  auto certificate = SecurityUtilities::certificateFromPemFile(material().aliasedCertificate);
  ASSERT_TRUE(certificate) << certificate.error().description();
  EXPECT_EQ(certificate->data(), derOf(material().agentCertificate));
}

TEST(CertificateTest, PemTextAroundAndInsideTheBlock) {
  const std::string pem = security_test::read(material().agentCertificate);
  const auto der = derOf(material().agentCertificate);

  auto withPreamble = SecurityUtilities::certificateFromPem("Subject: agent\n\n" + pem + "trailer");
  ASSERT_TRUE(withPreamble);
  EXPECT_EQ(withPreamble->data(), der);

  std::string stray = pem;
  stray.insert(stray.find('\n', 30) + 1, " * ");
  auto withStray = SecurityUtilities::certificateFromPem(stray);
  ASSERT_TRUE(withStray);
  EXPECT_EQ(withStray->data(), der);

  EXPECT_EQ(security_test::failureCode(SecurityUtilities::certificateFromPem("no block here")),
            Code::CertificateDataInvalid);
  EXPECT_EQ(security_test::failureCode(SecurityUtilities::certificateFromPem(
                "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")),
            Code::CertificateDataInvalid);
  EXPECT_EQ(security_test::failureCode(SecurityUtilities::certificateFromPem(
                "-----BEGIN CERTIFICATE-----\nMIIB\n-----END KEY-----\n")),
            Code::CertificateDataInvalid);
  EXPECT_EQ(security_test::failureCode(SecurityUtilities::certificateFromPem(
                "-----BEGIN CERTIFICATE-----\nMIIBx\n-----END CERTIFICATE-----\n")),
            Code::CertificateDataDecodingFailed);
  auto notCertificate = SecurityUtilities::certificateFromPem(
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(notCertificate);
  EXPECT_EQ(notCertificate.error().description(),
            "The function certificate(derData:) was given invalid input: not a valid "
            "DER-encoded X.509 certificate.");
}

TEST(CertificateTest, FileErrorsNameTheFile) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "invalid.pem", "nothing");
  testing_support::writeFile(dir / "undecodable.pem",
                             "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n");
  auto invalid = SecurityUtilities::certificateFromPemFile(dir / "invalid.pem");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().description(), "The file " + (dir / "invalid.pem").string() +
                                               " does not contain a valid certificate.");
  auto undecodable = SecurityUtilities::certificateFromPemFile(dir / "undecodable.pem");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(security_test::failureCode(undecodable), Code::CertificateFileDecodingFailed);
  EXPECT_EQ(
      security_test::failureCode(SecurityUtilities::certificateFromPemFile(dir / "missing.pem")),
      Code::FileReadFailed);
}

TEST(CertificateTest, IssuerSerialAndLabels) {
  auto issued = SecurityUtilities::certificateFromPemFile(material().issuedCertificate);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->issuerName(), "CN=Test Issuing CA");
  EXPECT_EQ(issued->serialNumber(), "143");
  EXPECT_EQ(issued->cn(), "Issued Leaf");
  EXPECT_EQ(issued->messageLabel(), "Issued Leaf");
  EXPECT_FALSE(SecurityUtilities::certificateFromDer(std::vector<std::uint8_t>{0x30, 0x00}));
}

TEST(CertificateTest, PrivateKeysOnlyFromAnUnencryptedPkcs8BlockAtTheStart) {
  auto key = SecurityUtilities::privateKeyFromPemFile(material().agentKey);
  ASSERT_TRUE(key) << key.error().description();
  EXPECT_TRUE(key->supports(zv::KeyAlgorithm::RsaSignatureMessagePkcs1v15Sha256));
  auto ecKey = SecurityUtilities::privateKeyFromPemFile(material().ecKey);
  ASSERT_TRUE(ecKey);
  EXPECT_FALSE(ecKey->supports(zv::KeyAlgorithm::RsaEncryptionOaepSha1));

  const std::string pem = security_test::read(material().agentKey);
  EXPECT_FALSE(SecurityUtilities::privateKeyFromPem("comment\n" + pem));
  EXPECT_TRUE(SecurityUtilities::privateKeyFromPem("\n  \n" + pem));
  for (const auto& file : {material().pkcs1Key, material().encryptedKey}) {
    auto rejected = SecurityUtilities::privateKeyFromPemFile(file);
    ASSERT_FALSE(rejected) << file;
    EXPECT_EQ(rejected.error().description(),
              "The file " + file.string() + " is not a valid key file.");
  }

  auto undecodable = SecurityUtilities::privateKeyFromPem(
      "-----BEGIN PRIVATE KEY-----\nMIIEx\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(security_test::failureCode(undecodable), Code::PrivateKeyDataDecodingFailed);

  testing_support::LogCapture log;
  auto garbage = SecurityUtilities::privateKeyFromPem(
      "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(security_test::failureCode(garbage), Code::PrivateKeyCreationFailed);
  EXPECT_EQ(garbage.error().status(), -25257);
  EXPECT_TRUE(log->contains("SecItemImport failed: "));
}

TEST(CertificateTest, ErrorTexts) {
  const std::pair<SecurityError, std::string> cases[] = {
      {SecurityError::addCertificateFailed("Server", -25300),
       "The certificate \"Server\" failed to be added to the keychain: The specified item could "
       "not be found in the keychain."},
      {SecurityError::certificateNotFound("thumbprint AB", 0),
       "The certificate \"thumbprint AB\" was not found."},
      {SecurityError::certificateNotFound("Server", -1),
       "The certificate \"Server\" could not be retrieved: Unknown error with code -1"},
      {SecurityError::deleteIdentityFailed("Agent", -25300),
       "The certificate \"Agent\" could not be deleted: The specified item could not be found "
       "in the keychain."},
      {SecurityError::identityNotFound("Agent", 0), "The identity \"Agent\" was not found."},
      {SecurityError::keyDoesNotSupportAlgorithm(zv::KeyAlgorithm::RsaEncryptionOaepSha1, "f()"),
       "The function f() encountered a private key incompatible with the algorithm "
       "RSA-OAEP-SHA1."},
      {SecurityError::publicKeyNotAvailable(std::nullopt),
       "A certificate did not contain a valid public key."},
      {SecurityError::authorizationFailed(-60005),
       "Authorization failed: The authorization was denied."},
      {SecurityError::authorizationFailed(-1), "Authorization failed: Unknown error with code -1"},
      {SecurityError::privateKeyDataInvalid(), "The private key data is not in a valid format."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}
