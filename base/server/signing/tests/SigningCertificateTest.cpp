/*
 * Compares what a SigningCertificate reports with what the openssl command says about the same
 * certificate file, and checks that none can be made when the issuer has no common name. The first
 * test uses the shared agent set; the second makes its own certificate in a temporary folder.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "base/security/SecurityUtilities.h"
#include "base/server/signing/SigningCertificate.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"

using namespace zv;

TEST(SigningCertificateTest, TheAgentsSelfSignedCertificateNamesItselfAsIssuer) {
  const auto& set = signing_test::agentSet();
  EXPECT_EQ(set.signing.issuerName(), "CN=" + set.files.agentId);
  auto serial = platform::runCommand(
      {"openssl", "x509", "-in", set.files.certificate.string(), "-noout", "-serial"});
  ASSERT_TRUE(serial && serial->exitedWith(0));
  // "serial=0A1B..." in hexadecimal; the signing certificate keeps it in decimal.
  auto hex = serial->standardOutput.substr(serial->standardOutput.find('=') + 1);
  // Were the text only newlines, npos + 1 would be 0 and everything would be erased; BN_hex2bn
  // then returns 0 and the next check fails.
  hex.erase(hex.find_last_not_of('\n') + 1);
  BIGNUM* number = nullptr;
  // BN_hex2bn allocates the number because the pointer is null, so the test must free it. As an
  // example, 0A1B becomes 2587 in decimal.
  ASSERT_GT(BN_hex2bn(&number, hex.c_str()), 0);
  char* decimal = BN_bn2dec(number);
  EXPECT_EQ(set.signing.serialNumber(), decimal);
  OPENSSL_free(decimal);
  BN_free(number);
}

TEST(SigningCertificateTest, AnIssuerWithoutCommonNameIsRefused) {
  testing_support::TempDir dir;
  // With -x509 the subject is also the issuer, so this issuer has an organization and a unit but
  // no common name.
  auto made =
      platform::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "1", "-subj", "/O=Velmora/OU=No Common Name", "-keyout",
                            (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  ASSERT_TRUE(made && made->exitedWith(0));
  auto certificate = SecurityUtilities::certificateFromPemFile(dir / "cert.pem");
  auto key = SecurityUtilities::privateKeyFromPemFile(dir / "key.pem");
  ASSERT_TRUE(certificate && key);
  const auto signing = SigningCertificate::make(*certificate, *key);
  ASSERT_FALSE(signing);
  EXPECT_EQ(signing.error().description(), "The provided certificate has no issuer name.");
}
