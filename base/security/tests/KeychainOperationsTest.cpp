/*
 * Runs adding, finding and deleting of certificates and identities against the Linux key store,
 * with its files under temporary folders. The fixture installs a process-wide key store service
 * before each test and removes it afterwards, so both the calls under test and the direct keychain
 * calls reach the same store. Certificates and keys come from shared test material or are made
 * with openssl. Many checks concern how a search fails, since an empty store and a store without a
 * match give different results.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/security/SecurityUtilities.h"
#include "base/security/tests/SecurityTestMaterial.h"
#include "platform/keychain/linux/LinuxKeychainServices.h"
#include "testing/support/TestRoot.h"

using platform::PreferenceDomain;
using security_test::material;
using zv::Certificate;
using zv::SecurityError;
using zv::SecurityUtilities;

namespace {

// Key store operations against a temporary system root and a stand-in user's home.
class KeychainOperationsTest : public ::testing::Test {
 protected:
  // The service is shared by the whole process, so it must be in place before a test's first
  // lookup. The user's home is the temporary folder, which keeps the user's keychain there.
  void SetUp() override {
    platform::KeychainServices::setShared(std::make_shared<platform::LinuxKeychainServices>(
        platform::KeychainUser{12345, 12345, home_.path()}));
  }
  // Runs before the fixture's members are destroyed, so the shared service is dropped while its
  // home folder still exists and is not left for the next test.
  void TearDown() override { platform::KeychainServices::setShared(nullptr); }

  // Uses the result unchecked, so the file must be known to hold a certificate.
  static Certificate certificate(const std::filesystem::path& file) {
    return *SecurityUtilities::certificateFromPemFile(file);
  }
  // Converts a private key file to unencrypted PKCS #8 in DER, the form in which the identity test
  // passes the key to the keychain.
  static std::vector<std::uint8_t> pkcs8(const std::filesystem::path& key) {
    return security_test::bytes(security_test::run(
        {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER"}));
  }
  std::shared_ptr<platform::Keychain> login() {
    return *zv::KeychainUtilities::defaultKeychain(PreferenceDomain::User);
  }

  testing_support::TestRoot root_;
  testing_support::TempDir home_{"home"};
};

}  // namespace

TEST_F(KeychainOperationsTest, AddingToTheSystemKeychainTwiceSucceeds) {
  const Certificate server = certificate(material().otherCertificate);
  auto added = SecurityUtilities::addCertificate(server.data(), PreferenceDomain::System);
  ASSERT_TRUE(added) << added.error().description();
  EXPECT_EQ(added->data(), server.data());
  // Adding the same certificate again counts as success, and the size check below shows that it
  // leaves a single entry.
  ASSERT_TRUE(SecurityUtilities::addCertificate(server.data(), PreferenceDomain::System));

  auto system = *zv::KeychainUtilities::defaultKeychain(PreferenceDomain::System);
  EXPECT_EQ(system->path(), root_ / "var/lib/velmora/keychains/System");
  ASSERT_EQ(system->certificates()->size(), 1u);
  // No label was passed when adding, so this one was derived during the call.
  EXPECT_EQ(system->certificates()->front().label, "Other");

  // These three bytes are no DER certificate, so the call must reject them as input instead of
  // storing them.
  auto junk = SecurityUtilities::addCertificate(std::vector<std::uint8_t>{1, 2, 3},
                                                PreferenceDomain::System);
  ASSERT_FALSE(junk);
  EXPECT_EQ(security_test::failureCode(junk), SecurityError::Code::InvalidInput);
}

TEST_F(KeychainOperationsTest, FindsCertificatesByThumbprintAndLabel) {
  const Certificate server = certificate(material().otherCertificate);
  const std::string thumbprint = server.sha1Fingerprint();

  // With nothing stored yet, the key store's own status comes through. Compare the miss further
  // down, where certificates exist but none matches: its status is 0 and the message names the
  // thumbprint.
  auto none = SecurityUtilities::certificateWithFingerprint(thumbprint);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status(), platform::KeychainStatus::ItemNotFound);

  // One certificate goes to the system keychain and the other to the user's, so the label lookups
  // below succeed only if the search covers both.
  ASSERT_TRUE(SecurityUtilities::addCertificate(server.data(), PreferenceDomain::System));
  ASSERT_TRUE(login()->addCertificate({certificate(material().issuedCertificate).data(), "Leaf"}));

  auto found = SecurityUtilities::certificateWithFingerprint(thumbprint);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data(), server.data());

  // Thumbprints are compared with regard to case, so the lower-case form of a stored one is not
  // found. The cast to unsigned char is needed because tolower is undefined for negative values.
  std::string lower = thumbprint;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto notFound = SecurityUtilities::certificateWithFingerprint(lower);
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().status(), 0);
  EXPECT_EQ(notFound.error().description(),
            "The certificate \"thumbprint " + lower + "\" was not found.");

  EXPECT_TRUE(SecurityUtilities::certificateWithLabel("Leaf"));
  EXPECT_TRUE(SecurityUtilities::certificateWithLabel("Other"));
  // Certificate labels are also matched by exact case, unlike the identity labels tested further
  // down.
  EXPECT_EQ(security_test::failureCode(SecurityUtilities::certificateWithLabel("leaf")),
            SecurityError::Code::CertificateNotFound);
}

TEST_F(KeychainOperationsTest, FindsCertificatesByIssuerCommonName) {
  auto keychain = *zv::KeychainUtilities::keychainAt(home_ / "other-keychain");
  // The search has three outcomes, walked through in turn: an error for a keychain without
  // certificates, success holding no value when none has that issuer, and success holding the
  // certificate. Callers must therefore test both the result and the value in it.
  auto empty = SecurityUtilities::certificateWithIssuerCommonName("Test Issuing CA", keychain);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().status(), platform::KeychainStatus::ItemNotFound);

  ASSERT_TRUE(keychain->addCertificate({certificate(material().otherCertificate).data(), "Other"}));
  auto noMatch = SecurityUtilities::certificateWithIssuerCommonName("Test Issuing CA", keychain);
  ASSERT_TRUE(noMatch);
  EXPECT_FALSE(*noMatch);

  ASSERT_TRUE(keychain->addCertificate({certificate(material().issuedCertificate).data(), "Leaf"}));
  auto match = SecurityUtilities::certificateWithIssuerCommonName("Test Issuing CA", keychain);
  ASSERT_TRUE(match && *match);
  EXPECT_EQ((*match)->cn(), "Issued Leaf");
  // The search list does not hold that keychain.
  EXPECT_FALSE(SecurityUtilities::certificateWithIssuerCommonName("Test Issuing CA", nullptr));
}

TEST_F(KeychainOperationsTest, IdentitiesByLabelRegardlessOfCase) {
  EXPECT_FALSE(SecurityUtilities::identityWithLabel("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
  const Certificate agent = certificate(material().agentCertificate);
  // Stored with an upper-case label and looked up in lower case below; identity labels match
  // either way.
  ASSERT_TRUE(login()->addIdentity(
      {agent.data(), pkcs8(material().agentKey), "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}));

  auto identity = SecurityUtilities::identityWithLabel("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->certificate().data(), agent.data());
  EXPECT_TRUE(SecurityUtilities::makeBearerToken(*identity, "agent"));

  ASSERT_TRUE(identity->deleteFromKeychain());
  EXPECT_FALSE(SecurityUtilities::identityWithLabel("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  // The identity object outlives its keychain entry, so a second delete can be tried and has to
  // fail. The message shows the label as it was stored, not the lower-case text used for the
  // search.
  auto again = identity->deleteFromKeychain();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().description(),
            "The certificate \"3F2504E0-4F89-11D3-9A0C-0305E82C3301\" could not be deleted: The "
            "specified item could not be found in the keychain.");
}

TEST_F(KeychainOperationsTest, DeletingACertificateLeavesOthersWithTheSameCommonName) {
  // Two different certificates whose subject common name is the same.
  testing_support::TempDir dir;
  std::vector<Certificate> twins;
  // Each run generates a new key, so the two certificates differ in their bytes and thumbprints
  // although the subject is the same.
  for (const char* name : {"a", "b"}) {
    const auto file = dir / (std::string(name) + ".cer");
    security_test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / name, "-out",
                        file, "-subj", "/CN=Server", "-days", "2"});
    twins.push_back(certificate(file));
    ASSERT_TRUE(SecurityUtilities::addCertificate(twins.back().data(), PreferenceDomain::System));
  }
  // Deletion has to pick the entry by the certificate itself. Matching by common name could remove
  // the twin, which the thumbprint lookups below would reveal.
  ASSERT_TRUE(twins[0].deleteFromKeychain());
  EXPECT_FALSE(SecurityUtilities::certificateWithFingerprint(twins[0].sha1Fingerprint()));
  EXPECT_TRUE(SecurityUtilities::certificateWithFingerprint(twins[1].sha1Fingerprint()));
  // The twin with the same name is still stored, so this fails only if deletion does not fall back
  // to another entry of that name.
  auto again = twins[0].deleteFromKeychain();
  ASSERT_FALSE(again);
  EXPECT_EQ(security_test::failureCode(again), SecurityError::Code::DeleteCertificateFailed);
}
