/*
 * Checks the signature classes from the rendered XML up to complete signed documents. The first
 * tests compare templates, digests and reference ordering with values worked out by hand. The
 * later ones sign with a test key and have the openssl and xmlsec1 programs judge the result, so
 * that an error shared by the signing and verifying code here would still show.
 */
#include <gtest/gtest.h>

#include "base/config/util/Base64.h"
#include "base/security/SecurityUtilities.h"
#include "base/server/events/tests/EventXmlMatchers.h"
#include "base/server/signing/RSASHASignatureOperator.h"
#include "base/server/signing/SignedXml.h"
#include "base/server/signing/XmlSignatureAlgorithmProvider.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "base/xml/XmlDocument.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"

using namespace zv;
using zv::testing::sameXml;

namespace {

const auto kSha256 = std::make_shared<RsaSha256XmlSignatureAlgorithm>();
const auto kSha1 = std::make_shared<RsaSha1XmlSignatureAlgorithm>();

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The two kinds of empty differ: a missing uri leaves the attribute out, while an empty one is
// written as URI='' and means the whole document.
ReferencePtr reference(std::optional<std::string> uri, std::optional<std::string> id = {}) {
  auto made = std::make_shared<Reference>(XmlDigestMethod::sha256());
  made->uri = std::move(uri);
  made->id = std::move(id);
  return made;
}

// A document like an event envelope: a default namespace, prefixed declarations on the root,
// a body in no namespace, and the element that will hold the signature.
XmlElement envelopeLikeDocument() {
  auto root = XmlElement::create("XmlEvent");
  EXPECT_TRUE(root.declareNamespace("", "http://example.com/dc/Agent/Events/"));
  // The body uses neither prefix, but both are in scope where the signature will stand, so they
  // enter its canonical form and a signer that ignored them would fail the xmlsec1 check.
  EXPECT_TRUE(root.declareNamespace("i", "http://www.w3.org/2001/XMLSchema-instance"));
  EXPECT_TRUE(root.declareNamespace("sdca", "http://example.com/dc/Agent/"));
  root.appendElement("AgentId").setText("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  root.appendElement("Signature");
  auto body = root.appendElement("EventXml").appendElement("body");
  // An empty prefix with an empty URI cancels the inherited default namespace for the body and its
  // children.
  EXPECT_TRUE(body.declareNamespace("", ""));
  body.setAttribute("agentId", "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}");
  // A two-byte UTF-8 letter, characters that need escaping and a line break with indentation must
  // all come through serializing and canonicalizing unchanged for the digest to match.
  body.appendElement("name").setText("caf\xC3\xA9 & <friends>\n  indented");
  return root;
}

}  // namespace

TEST(SignedXmlTest, RendersTheTemplateOfAnEnvelopedSignature) {
  Signature signature(std::nullopt, kSha256);
  auto ref = reference("");
  ref->transformChain.transforms.push_back(std::make_shared<XmlDsigEnvelopedSignatureTransform>(
      XmlTransformAlgorithm::envelopedSignature().name()));
  signature.signedInfo.references.push_back(ref);
  signature.keyInfo.clauses.push_back({{{"CN=Agent", "12345"}}});
  // Nothing has been computed yet, so DigestValue and SignatureValue are expected as empty
  // elements.
  const auto element = signature.xmlElement();
  ASSERT_TRUE(element);
  EXPECT_EQ(element->node().namespaceUri(), std::string(kXmlDsigNamespaceUrl));
  EXPECT_TRUE(sameXml(
      *element,
      "<Signature xmlns='http://www.w3.org/2000/09/xmldsig#'><SignedInfo>"
      "<CanonicalizationMethod Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>"
      "<SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>"
      "<Reference URI=''><Transforms><Transform "
      "Algorithm='http://www.w3.org/2000/09/xmldsig#enveloped-signature'/></Transforms>"
      "<DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><DigestValue/>"
      "</Reference></SignedInfo><SignatureValue/><KeyInfo><X509Data><X509IssuerSerial>"
      "<X509IssuerName>CN=Agent</X509IssuerName><X509SerialNumber>12345</X509SerialNumber>"
      "</X509IssuerSerial></X509Data></KeyInfo></Signature>"));
}

TEST(SignedXmlTest, OptionalPartsAreWrittenOnlyWhenPresentAndNotEmpty) {
  // The absent uri and the empty id and type must all leave no attribute behind.
  auto bare = reference(std::nullopt, "");
  bare->type = "";
  EXPECT_TRUE(sameXml(bare->xmlElement(),
                      "<Reference><DigestMethod "
                      "Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><DigestValue/>"
                      "</Reference>"));
  auto full = reference("#a", "r1");
  full->type = "urn:type";
  // The bytes 1, 2, 3 split into the six-bit groups 0, 16, 8 and 3, which Base64 writes as AQID.
  full->digestValue = {1, 2, 3};
  EXPECT_TRUE(sameXml(full->xmlElement(),
                      "<Reference Id='r1' URI='#a' Type='urn:type'><DigestMethod "
                      "Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/>"
                      "<DigestValue>AQID</DigestValue></Reference>"));

  Signature signature(std::string(""), kSha1);
  signature.signatureValueId = "";
  // A single byte 0xFF gives the groups 63 and 48, so "/w" and two padding signs.
  signature.signatureValue = std::vector<std::uint8_t>{0xFF};
  signature.signedInfo.references.push_back(reference(""));
  const auto element = signature.xmlElement();
  ASSERT_TRUE(element);
  EXPECT_FALSE(element->attribute("Id"));
  const auto value = element->firstChildElement("SignatureValue");
  EXPECT_FALSE(value->attribute("Id"));
  EXPECT_EQ(value->text(), "/w==");
  // KeyInfo is written even when it has no clauses.
  EXPECT_TRUE(element->firstChildElement("KeyInfo")->childElements().empty());
}

TEST(SignedXmlTest, WithoutReferencesNothingRenders) {
  Signature signature(std::nullopt, kSha256);
  const auto element = signature.xmlElement();
  ASSERT_FALSE(element);
  EXPECT_EQ(element.error().description(), "No <Reference> elements were supplied.");
  // SignedInfo refuses on its own too, not just through the enclosing Signature.
  EXPECT_FALSE(signature.signedInfo.xmlElement());
}

TEST(SignedXmlTest, DigestsOfNodeListsAreOfTheirCanonicalFormsJoined) {
  // An empty node list is no error: its digest is that of zero bytes.
  const auto empty = reference("")->calculateHashValue({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, kSha256->digest(std::string_view()));
  auto sha1 = std::make_shared<Reference>(XmlDigestMethod::sha1());
  EXPECT_EQ(sha1->calculateHashValue({})->size(), 20u);

  auto a = XmlElement::create("a");
  // Set in the order z, b, yet canonical form sorts attributes by name and writes empty elements
  // as a start and end tag. The two forms are joined and hashed once, not hashed separately.
  a.setAttribute("z", "1");
  a.setAttribute("b", "2");
  auto b = XmlElement::create("b");
  EXPECT_EQ(*reference("")->calculateHashValue({a, b}),
            kSha256->digest(std::string_view("<a b=\"2\" z=\"1\"></a><b></b>")));
}

TEST(SignedXmlTest, ReferencesThatPointAtOthersComeOneLevelLater) {
  // "#a" points at the reference with Id "a", which has level 0, so "first" gets 1, and "#first"
  // in turn gets 2. An Id that nobody has, the xpointer to the root and a missing URI depend on no
  // other reference and stay at 0.
  const std::vector<ReferencePtr> references{
      reference("#a", "first"),  reference("", "a"),      reference("#missing"),
      reference("#xpointer(/)"), reference(std::nullopt), reference("#first", "third")};
  const int expected[] = {1, 0, 0, 0, 0, 2};
  for (size_t i = 0; i < references.size(); ++i)
    EXPECT_EQ(referenceLevel(i, references), expected[i]) << i;

  // Each points at the other, so following the links must stop by itself; the bound is the number
  // of references.
  const std::vector<ReferencePtr> loop{reference("#b", "a"), reference("#a", "b")};
  EXPECT_LE(referenceLevel(0, loop), 2);
}

TEST(SignedXmlTest, OnlyTheEmptyUriCanBeComputedAndAFailureKeepsTheValue) {
  SignedXml signedXml(XmlElement::create("doc"), signing_test::agentSet().signing.privateKey(),
                      kSha256);
  signedXml.addReference(reference("#elsewhere"));
  // Set beforehand so that the last check can tell a value left alone from one cleared or
  // overwritten.
  signedXml.signature.signatureValue = std::vector<std::uint8_t>{7};
  const auto computed = signedXml.computeSignature();
  ASSERT_FALSE(computed);
  EXPECT_TRUE(computed.error().as<SignedXmlError>());
  EXPECT_EQ(signedXml.signature.signatureValue, std::vector<std::uint8_t>{7});
}

TEST(SignedXmlTest, RsaOperationsMatchTheOpensslCommand) {
  const auto& set = signing_test::agentSet();
  const auto message = bytes("the message to sign");
  for (const XmlSignatureAlgorithmPtr& algorithm :
       {XmlSignatureAlgorithmPtr(kSha1), XmlSignatureAlgorithmPtr(kSha256)}) {
    const RSASHASignatureOperator signer(algorithm);
    // One call hashes the message itself and the other takes a finished digest. PKCS #1 v1.5
    // signatures contain nothing random, so both must give the same bytes.
    const auto overInput = signer.signInput(message, set.signing.privateKey());
    const auto overDigest = signer.signDigest(algorithm->digest(message), set.signing.privateKey());
    ASSERT_TRUE(overInput && overDigest);
    EXPECT_EQ(*overInput, *overDigest);

    const auto publicKey = *set.signing.certificate().publicKey();
    EXPECT_EQ(signer.verify(message, publicKey, *overInput), true);
    EXPECT_EQ(signer.verify(bytes("the message to sign."), publicKey, *overInput), false);
    // A signature of the wrong length counts as a plain mismatch, not as an error.
    EXPECT_EQ(signer.verify(message, publicKey, bytes("short")), false);

    testing_support::TempDir dir;
    testing_support::writeFile(dir / "message", "the message to sign");
    testing_support::writeFile(dir / "signature",
                               std::string(overInput->begin(), overInput->end()));
    // openssl dgst -verify expects a bare public key, so it is taken out of the certificate first.
    auto publicPem = platform::runCommand(
        {"openssl", "x509", "-in", set.files.certificate.string(), "-pubkey", "-noout"});
    testing_support::writeFile(dir / "public.pem", publicPem->standardOutput);
    // openssl hashes the message file itself, which also checks the digest step. Comparing with
    // kSha1 compares pointers, which works because the loop holds the same shared objects.
    auto checked =
        platform::runCommand({"openssl", "dgst", algorithm == kSha1 ? "-sha1" : "-sha256",
                              "-verify", (dir / "public.pem").string(), "-signature",
                              (dir / "signature").string(), (dir / "message").string()});
    EXPECT_TRUE(checked && checked->exitedWith(0)) << algorithm->name();
  }
}

TEST(SignedXmlTest, InProcessSignaturesVerifyWithXmlsec1AndTamperingShows) {
  const auto& set = signing_test::agentSet();
  for (const XmlSignatureAlgorithmPtr& algorithm :
       {XmlSignatureAlgorithmPtr(kSha1), XmlSignatureAlgorithmPtr(kSha256)}) {
    // Built anew for each algorithm, since signing adds to the document and a second signature
    // would cover the first.
    auto document = envelopeLikeDocument();
    auto holder = *document.firstChildElement("Signature");
    ASSERT_TRUE(algorithm->sign(document, holder, set.signing)) << algorithm->name();
    // Serialized after signing, so xmlsec1 parses the text afresh with the signature in its final
    // place.
    const auto text = document.tree()->document().serialize();
    EXPECT_TRUE(signing_test::xmlsec1Verifies(set.files.certificate, text)) << text;
    // The same text must fail with an unrelated certificate, which shows that the check above
    // depends on the key.
    EXPECT_FALSE(signing_test::xmlsec1Verifies(signing_test::foreignSet().files.certificate, text));

    std::string tampered = text;
    // Both words have seven letters or signs, so the XML stays well formed and only the signed
    // content differs.
    tampered.replace(tampered.find("friends"), 7, "fiends!");
    EXPECT_FALSE(signing_test::xmlsec1Verifies(set.files.certificate, tampered));
  }
}
