/*
 * Checks the RSA-SHA1 and RSA-SHA256 signature algorithms: how they are found by identifier, how
 * the provider picks one, and what signing and verifying do to a document. Signing uses the shared
 * agent certificate, and the finished document is handed to xmlsec1 so that the result is judged
 * by another implementation. In-process verification is tested only for the error it gives at each
 * stage.
 */
#include <gtest/gtest.h>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/signing/XmlSignatureAlgorithmProvider.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "testing/support/TestRoot.h"

using namespace zv;

TEST(XmlSignatureAlgorithmTest, AlgorithmsByTheServersGuids) {
  const auto sha256 = makeSignatureAlgorithm(uuidLiteral("CCA0ED19-C894-4E75-89B2-ABAD4D4634D2"));
  ASSERT_TRUE(sha256);
  EXPECT_EQ((*sha256)->name(), "RSA-SHA256");
  EXPECT_EQ((*sha256)->description(), "CCA0ED19-C894-4E75-89B2-ABAD4D4634D2");
  EXPECT_EQ((*sha256)->debugDescription(), "RSA-SHA256 (CCA0ED19-C894-4E75-89B2-ABAD4D4634D2)");
  EXPECT_EQ((*sha256)->exportName(), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
  EXPECT_EQ((*sha256)->digestAlgorithmName(), "http://www.w3.org/2001/04/xmlenc#sha256");
  // The digest is raw bytes, not hexadecimal text: 256 bits are 32 bytes.
  EXPECT_EQ((*sha256)->digest(std::string_view()).size(), 32u);

  // Written in lower case here, while the first identifier is in upper case; the case of the
  // literal does not affect the lookup.
  const auto sha1 = makeSignatureAlgorithm(uuidLiteral("bc4ebc42-acfc-4a51-90c3-4de2f09486d5"));
  ASSERT_TRUE(sha1);
  EXPECT_EQ((*sha1)->id(), RsaSha1XmlSignatureAlgorithm::typeId());
  EXPECT_EQ((*sha1)->name(), "RSA-SHA1");
  EXPECT_EQ((*sha1)->exportName(), "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
  EXPECT_EQ((*sha1)->digestAlgorithmName(), "http://www.w3.org/2000/09/xmldsig#sha1");
  // SHA-1 of empty input.
  const std::vector<std::uint8_t> emptySha1{0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b,
                                            0x0d, 0x32, 0x55, 0xbf, 0xef, 0x95, 0x60,
                                            0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
  EXPECT_EQ((*sha1)->digest(std::string_view()), emptySha1);

  // The identifier is given in lower case and appears in upper case in the message, so log
  // searches should use the upper-case form.
  const auto unknown = makeSignatureAlgorithm(uuidLiteral("0d1e2f3a-4b5c-6d7e-8f90-a1b2c3d4e5f6"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().description(),
            "The XML signing algorithm identifier 0D1E2F3A-4B5C-6D7E-8F90-A1B2C3D4E5F6 is "
            "unrecognized.");
}

TEST(XmlSignatureAlgorithmTest, ProviderFollowsTheConfigurationAndDigestMethods) {
  testing_support::TestRoot root;
  AgentConfiguration configuration{RawConfig{}};
  const XmlSignatureAlgorithmProvider provider(configuration);
  EXPECT_EQ(provider.defaultSignatureAlgorithm()->name(), "RSA-SHA256");
  // The provider was built before this change and still returns the new algorithm, so it must read
  // the configuration at each call and not keep a copy of the choice.
  configuration.updateEventSignatureAlgorithm(std::make_shared<RsaSha1XmlSignatureAlgorithm>());
  EXPECT_EQ(provider.defaultSignatureAlgorithm()->name(), "RSA-SHA1");

  EXPECT_EQ(XmlSignatureAlgorithmProvider::makeAlgorithm(XmlDigestMethod::sha1())->name(),
            "RSA-SHA1");
  EXPECT_EQ(XmlSignatureAlgorithmProvider::makeAlgorithm(XmlDigestMethod::sha256())->id(),
            RsaSha256XmlSignatureAlgorithm::typeId());
  // An unsupported digest method throws from the constructor, unlike an unknown algorithm
  // identifier, which comes back as an error value.
  EXPECT_THROW(XmlDigestMethod("http://www.w3.org/2001/04/xmldsig-more#md5"), std::logic_error);
}

TEST(XmlSignatureAlgorithmTest, SigningGivesANewSignatureOrAppendsItWithinOneDocument) {
  const auto& certificate = signing_test::agentSet().signing;
  const RsaSha256XmlSignatureAlgorithm algorithm;
  auto document = XmlElement::create("doc");
  document.appendElement("value").setText("1");

  // Without a parent element the signature is returned in a tree of its own, and the document
  // keeps its single child.
  const auto loose = algorithm.sign(document, certificate);
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->isInSameTree(document));
  // A 2048-bit key gives a 256-byte signature; base64 turns each started group of 3 bytes into 4
  // characters, so 86 groups make 344. Line breaks inside the value would change this count.
  EXPECT_EQ(loose->firstChildElement("SignatureValue")->text().size(), 344u);  // 2048-bit key
  EXPECT_EQ(document.childElements().size(), 1u);

  auto elsewhere = XmlElement::create("other");
  // The parent must belong to the signed element's document. The refusal has to leave that parent
  // untouched, which the check for no children confirms.
  const auto refused = algorithm.sign(document, elsewhere, certificate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description(),
            "The XML element to be signed and the <Signature> parent element are from different "
            "documents.");
  EXPECT_TRUE(elsewhere.childElements().empty());

  // The document is both the signed element and the parent, so the signature ends up inside what
  // it signs, as the last child.
  ASSERT_TRUE(algorithm.sign(document, document, certificate));
  EXPECT_EQ(document.childElements().back().name(), "Signature");
  EXPECT_TRUE(signing_test::xmlsec1Verifies(signing_test::agentSet().files.certificate,
                                            document.tree()->document().serialize()));
}

TEST(XmlSignatureAlgorithmTest, InProcessVerificationFindsTheSignatureButNeverSucceeds) {
  const RsaSha1XmlSignatureAlgorithm algorithm;
  const auto& certificate = signing_test::agentSet().signing;
  auto document = XmlElement::create("doc");
  // This Signature sits one level too deep: only a direct child of the verified element counts, so
  // the first call reports signatureNotFound.
  document.appendElement("inner").appendElement("Signature");
  using Code = XmlSignatureAlgorithmError::Code;
  EXPECT_EQ(algorithm.verify(document, {certificate}).error().code, Code::signatureNotFound);
  document.appendElement("Signature");
  // The signature is now found, so the empty certificate list is the next thing to be reported.
  EXPECT_EQ(algorithm.verify(document, {}).error().code, Code::noCertificatesProvided);
  const auto result = algorithm.verify(document, {certificate});
  EXPECT_EQ(result.error().code, Code::signatureNotVerified);
  EXPECT_EQ(result.error().description(), "The embedded XML signature could not be verified.");
}
