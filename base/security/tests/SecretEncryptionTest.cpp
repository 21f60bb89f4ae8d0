/*
 * Checks encryption with a certificate's RSA key and decryption with the private key. A message is
 * base64 text over a length byte, a SHA-1 certificate thumbprint and the RSA-OAEP ciphertext. The
 * tests take certificates and keys from material(), check round trips through SecurityUtilities,
 * and then swap either half for the openssl command so that the two sides can't merely agree with
 * each other. The rest covers the longest secret that fits and the error code or message each kind
 * of bad input must give.
 */
#include <gtest/gtest.h>

#include "base/config/util/Base64.h"
#include "base/security/SecurityUtilities.h"
#include "base/security/tests/SecurityTestMaterial.h"
#include "testing/support/TempDir.h"

using security_test::material;
using zv::SecurityError;
using zv::SecurityUtilities;
using zv::TextEncoding;

namespace {

// OAEP with SHA-1 for both the label digest and the mask function. Both openssl commands need
// these options, because pkeyutl otherwise uses PKCS #1 v1.5 padding and the two sides would not
// understand each other.
const std::vector<std::string> kOaepOptions{"-pkeyopt", "rsa_padding_mode:oaep",
                                            "-pkeyopt", "rsa_oaep_md:sha1",
                                            "-pkeyopt", "rsa_mgf1_md:sha1"};

class SecretEncryptionTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the PEM files are parsed again each time,
  // while the files themselves are made once by material().
  zv::Certificate certificate_ =
      *SecurityUtilities::certificateFromPemFile(material().agentCertificate);
  zv::PrivateKey key_ = *SecurityUtilities::privateKeyFromPemFile(material().agentKey);
  testing_support::TempDir dir_;
};

}  // namespace

TEST_F(SecretEncryptionTest, LayoutAndRoundTrip) {
  auto encrypted = SecurityUtilities::encrypt("shared secret", certificate_, TextEncoding::Utf8);
  ASSERT_TRUE(encrypted) << encrypted.error().description();
  const auto bytes = *zv::base64Decode(*encrypted);
  // 1 length byte + 20 thumbprint bytes + 256 bytes of ciphertext, the size of a 2048-bit RSA
  // modulus, make 277.
  ASSERT_EQ(bytes.size(), 277u);
  EXPECT_EQ(bytes[0], 20);
  // The thumbprint is the SHA-1 digest of the certificate's DER form, so the PEM file is converted
  // before it is hashed.
  const auto thumbprint = security_test::bytes(
      security_test::run({"openssl", "dgst", "-sha1", "-binary"},
                         security_test::run({"openssl", "x509", "-in", material().agentCertificate,
                                             "-outform", "DER"})));
  EXPECT_TRUE(std::equal(thumbprint.begin(), thumbprint.end(), bytes.begin() + 1));

  auto again = SecurityUtilities::encrypt("shared secret", certificate_, TextEncoding::Utf8);
  ASSERT_TRUE(again);
  // OAEP mixes in a random seed, so equal secrets give different messages. Comparing ciphertexts
  // can't tell whether two secrets are equal.
  EXPECT_NE(*again, *encrypted);
  for (const auto& text : {*encrypted, *again}) {
    EXPECT_EQ(SecurityUtilities::decrypt(text, certificate_, key_, TextEncoding::Utf8),
              "shared secret");
  }
  // The certificate argument takes no part in decryption.
  const auto other = *SecurityUtilities::certificateFromPemFile(material().otherCertificate);
  EXPECT_EQ(SecurityUtilities::decrypt(*encrypted, other, key_, TextEncoding::Utf8),
            "shared secret");

  auto wide = SecurityUtilities::encrypt("Pässwörd", certificate_, TextEncoding::Utf16LittleEndian);
  ASSERT_TRUE(wide);
  EXPECT_EQ(SecurityUtilities::decrypt(*wide, certificate_, key_, TextEncoding::Utf16LittleEndian),
            "Pässwörd");
  // In UTF-16LE the "ä" is the bytes E4 00, which is not valid UTF-8. The test accepts either a
  // failure or a different text, as long as the original doesn't come back.
  auto mismatched = SecurityUtilities::decrypt(*wide, certificate_, key_, TextEncoding::Utf8);
  EXPECT_TRUE(!mismatched || *mismatched != "Pässwörd");
}

TEST_F(SecretEncryptionTest, TheOpensslCommandReadsWhatWeWriteAndTheReverse) {
  auto encrypted = SecurityUtilities::encrypt("from the agent", certificate_, TextEncoding::Utf8);
  ASSERT_TRUE(encrypted);
  const auto bytes = *zv::base64Decode(*encrypted);
  // Skips the length byte and the 20 thumbprint bytes, since openssl expects the bare RSA
  // ciphertext.
  testing_support::writeFile(dir_ / "ciphertext", std::string(bytes.begin() + 21, bytes.end()));
  std::vector<std::string> decrypt{"openssl",           "pkeyutl", "-decrypt",         "-inkey",
                                   material().agentKey, "-in",     dir_ / "ciphertext"};
  decrypt.insert(decrypt.end(), kOaepOptions.begin(), kOaepOptions.end());
  EXPECT_EQ(security_test::run(decrypt), "from the agent");

  testing_support::writeFile(dir_ / "plaintext", "from the server");
  std::vector<std::string> encrypt{"openssl", "pkeyutl",         "-encrypt",
                                   "-certin", "-inkey",          material().agentCertificate,
                                   "-in",     dir_ / "plaintext"};
  encrypt.insert(encrypt.end(), kOaepOptions.begin(), kOaepOptions.end());
  const std::string ciphertext = security_test::run(encrypt);
  // Builds the header by hand: 0x14 is the length 20, followed by a thumbprint of zeros.
  // Decryption succeeds although the zeros don't match the certificate, so the thumbprint is
  // skipped and not compared.
  const std::string message = std::string(1, '\x14') + std::string(20, '\0') + ciphertext;
  EXPECT_EQ(
      SecurityUtilities::decrypt(zv::base64Encode(message), certificate_, key_, TextEncoding::Utf8),
      "from the server");
}

// OAEP costs two digests and two bytes: 256 - 2 * 20 - 2 = 214 bytes for this key. One byte more
// must fail with a code and not be cut or split into blocks.
TEST_F(SecretEncryptionTest, SecretsUpToTheOaepLimit) {
  EXPECT_TRUE(SecurityUtilities::encrypt(std::string(214, 'a'), certificate_, TextEncoding::Utf8));
  auto tooLong =
      SecurityUtilities::encrypt(std::string(215, 'a'), certificate_, TextEncoding::Utf8);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(security_test::failureCode(tooLong), SecurityError::Code::EncryptionFailed);
}

TEST_F(SecretEncryptionTest, MalformedInputAndWrongKeys) {
  // Returns the error text, or a marker that equals none of the expected messages, so an
  // unexpected success shows up as a failed comparison.
  const auto malformed = [&](const std::string& text) {
    auto result = SecurityUtilities::decrypt(text, certificate_, key_, TextEncoding::Utf8);
    return result ? std::string("<decrypted>") : result.error().description();
  };
  const std::string tooShort =
      "The function decrypt(string:certificate:privateKey:encoding:) was given invalid input: "
      "input data is malformed (data count < thumbprint length).";
  EXPECT_EQ(malformed(""), tooShort);
  EXPECT_EQ(malformed("AA=="), tooShort);
  // The header is complete here, 1 + 20 = 21 bytes, but no ciphertext follows. That gives the same
  // error as data which ends inside the header.
  EXPECT_EQ(malformed(zv::base64Encode(std::string(1, '\x14') + std::string(20, 'x'))), tooShort);

  auto encrypted = *SecurityUtilities::encrypt("secret", certificate_, TextEncoding::Utf8);
  std::string broken = encrypted;
  // The base64 decoder is strict: a single line break inside otherwise good text is an error, so
  // wrapped base64 must be joined before it is passed in.
  broken.insert(40, "\n");
  EXPECT_EQ(malformed(broken),
            "The function decrypt(string:certificate:privateKey:encoding:) was given invalid "
            "input: input string couldn't be base64 decoded.");

  // Another RSA key has the right type, so the failure comes from the decryption itself. The EC
  // key below is refused earlier, with a code of its own.
  const auto otherKey = *SecurityUtilities::privateKeyFromPemFile(material().otherKey);
  auto wrongKey = SecurityUtilities::decrypt(encrypted, certificate_, otherKey, TextEncoding::Utf8);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(security_test::failureCode(wrongKey), SecurityError::Code::DecryptionFailed);

  const auto ecKey = *SecurityUtilities::privateKeyFromPemFile(material().ecKey);
  EXPECT_EQ(security_test::failureCode(
                SecurityUtilities::decrypt(encrypted, certificate_, ecKey, TextEncoding::Utf8)),
            SecurityError::Code::KeyDoesNotSupportAlgorithm);
  const auto ecCertificate = *SecurityUtilities::certificateFromPemFile(material().ecCertificate);
  EXPECT_EQ(security_test::failureCode(
                SecurityUtilities::encrypt("x", ecCertificate, TextEncoding::Utf8)),
            SecurityError::Code::KeyDoesNotSupportAlgorithm);
  // The byte FF can't occur in UTF-8, so the text is rejected as input and not reported as a
  // failed encryption.
  EXPECT_EQ(security_test::failureCode(
                SecurityUtilities::encrypt("\xFF", certificate_, TextEncoding::Utf8)),
            SecurityError::Code::InvalidInput);

  // "abc" decrypts to three bytes, an odd count that can't be split into two-byte UTF-16 units, so
  // the conversion to text fails after a successful decryption.
  auto wideAsUtf8 = SecurityUtilities::decrypt(
      *SecurityUtilities::encrypt("abc", certificate_, TextEncoding::Utf8), certificate_, key_,
      TextEncoding::Utf16LittleEndian);
  ASSERT_FALSE(wideAsUtf8);
  EXPECT_EQ(wideAsUtf8.error().description(),
            "The function decrypt(string:certificate:privateKey:encoding:) was given invalid "
            "input: decrypted data couldn't be converted to a string (specified encoding Unicode "
            "(UTF-16LE) incorrect?).");
}
