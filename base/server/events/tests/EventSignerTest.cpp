/*
 * Checks the signer on inventory events: the unsigned template it prepares, then the signed text,
 * which both the signer and an outside xmlsec1 check must accept. The fixture sets up the signer,
 * its configuration and a copy of the signing tool anew for each test, so a test may change the
 * algorithm or replace the tool without affecting the next. Failures show as an empty result
 * together with a line in the captured log. The last test signs with a foreign key, so that only
 * the key can be the reason for rejection.
 */
#include <gtest/gtest.h>

#include "base/config/names/DataLoadingType.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "base/server/events/tests/EventSpoolFixture.h"
#include "base/server/events/tests/EventTestAgent.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "base/xml/XmlDocument.h"
#include "platform/process/CommandRunner.h"

using namespace zv;
using events_test::EventSpoolTest;
using events_test::kAgent;

namespace {

// Platform and policy ids are fixed and the event id is random unless given, so two events differ
// in their id even when they share one inventory.
XmlEvent eventWithBody(const InventoryEvent& inventory, const Uuid& id = Uuid::random()) {
  return XmlEvent(id, kAgent, uuidLiteral("2f0b3a61-1c9e-4b7a-9a53-7e1d0c5b8a42"),
                  DataLoadingType::defaultType(),
                  uuidLiteral("0badc0de-0000-4000-8000-000000000001"), inventory.element());
}

// An event whose envelope has no "Signature" to hold the signature.
class EnvelopeWithoutSignature : public XmlEvent {
 public:
  using XmlEvent::XmlEvent;
  std::expected<XmlElement, XmlError> encodedAsXMLElement() const override {
    auto envelope = XmlEvent::encodedAsXMLElement();
    // The base class has just built the envelope with this element, so the lookup finds it;
    // detaching takes it out of the tree and leaves the rest of the envelope as it was.
    envelope->firstChildElement("Signature")->detach();
    return envelope;
  }
  // Without this override a copy would be a plain XmlEvent, whose envelope does have a
  // "Signature", and the fault under test would vanish as soon as the event is copied.
  std::unique_ptr<BaseEvent> copy() const override {
    return std::make_unique<EnvelopeWithoutSignature>(*this);
  }
};

}  // namespace

class EventSignerTest : public EventSpoolTest {};

TEST_F(EventSignerTest, TheTemplateNamesTheConfiguredAlgorithmAndTheAgentCertificate) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  const auto event = eventWithBody(inventory);
  const struct {
    XmlSignatureAlgorithmPtr algorithm;
    std::string signatureMethod;
    std::string digestMethod;
  } cases[] = {
      {std::make_shared<RsaSha256XmlSignatureAlgorithm>(),
       "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
       "http://www.w3.org/2001/04/xmlenc#sha256"},
      {std::make_shared<RsaSha1XmlSignatureAlgorithm>(),
       "http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2000/09/xmldsig#sha1"},
  };
  for (const auto& c : cases) {
    auto prepared = signer_->preparedXMLDocument(event, c.algorithm);
    ASSERT_TRUE(prepared);
    auto root = *XmlElement::rootOf(*prepared);
    const auto holder = *root.firstChildElement("Signature");
    // The placeholder text the signer's copy carries: the library's canonical text of an
    // element without name or content.
    EXPECT_EQ(holder.text(), "<></>");
    // The holder has the placeholder as text and the signature template as an element; the
    // template is its last child element.
    const auto signature = holder.childElements().back();
    EXPECT_EQ(signature.node().namespaceUri(), "http://www.w3.org/2000/09/xmldsig#");
    const auto signedInfo = *signature.firstChildElement("SignedInfo");
    EXPECT_EQ(signedInfo.firstChildElement("SignatureMethod")->attribute("Algorithm"),
              c.signatureMethod);
    const auto reference = *signedInfo.firstChildElement("Reference");
    // In XML Signature an empty URI means the whole document that contains the signature, so the
    // digest covers the envelope and not just the body.
    EXPECT_EQ(reference.attribute("URI"), "");
    EXPECT_EQ(reference.firstChildElement("DigestMethod")->attribute("Algorithm"), c.digestMethod);
    // Digest and signature value are still empty in the template; the signing tool fills them in.
    EXPECT_EQ(reference.firstChildElement("DigestValue")->text(), "");
    EXPECT_EQ(signature.firstChildElement("SignatureValue")->text(), "");
    // The elements are in the signature namespace, and a plain name in XPath matches only elements
    // without one, so the path compares local names.
    const auto issuerSerial = (*signature.select(
        "*[local-name()='KeyInfo']/*[local-name()='X509Data']/*[local-name()='X509IssuerSerial']"))
        [0];
    // The issuer name comes first and the serial number second, the order the XML Signature schema
    // prescribes.
    EXPECT_EQ(issuerSerial.childElements()[0].text(), "CN=" + events_test::kAgentId);
    EXPECT_EQ(issuerSerial.childElements()[1].text(), signer_->signingCertificate().serialNumber());
  }

  // The default configuration signs with RSA-SHA256; RSA-SHA1 when configured.
  const auto sha256 = signer_->sign(event);
  ASSERT_TRUE(sha256);
  EXPECT_NE(sha256->find("xmldsig-more#rsa-sha256"), std::string::npos);
  // The signer is not built again: it takes the algorithm from the configuration at the next sign
  // call, so the same event now gets a SHA-1 signature.
  configuration_->updateEventSignatureAlgorithm(std::make_shared<RsaSha1XmlSignatureAlgorithm>());
  const auto sha1 = signer_->sign(event);
  ASSERT_TRUE(sha1);
  EXPECT_NE(sha1->find("xmldsig#rsa-sha1"), std::string::npos);
  for (const auto* text : {&*sha256, &*sha1}) {
    EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), *text));
    EXPECT_TRUE(signer_->verify(*text));
  }
}

TEST_F(EventSignerTest, TheCallersEventKeepsItsSignatureText) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  auto event = eventWithBody(inventory);
  event.setSignature(*XmlWrapper::make("<mine/>"));
  const auto signedText = signer_->sign(event);
  ASSERT_TRUE(signedText);
  EXPECT_EQ(event.signature().xml, "<mine/>");
  // Had the caller's text reached the envelope, it would appear there in escaped form, so the
  // search is for the escaped markup and not for "<mine/>".
  EXPECT_EQ(signedText->find("&lt;mine/&gt;"), std::string::npos);
}

TEST_F(EventSignerTest, AnEnvelopeWithoutSignatureOrAFailingToolGivesNothing) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  testing_support::LogCapture log;
  const EnvelopeWithoutSignature broken(Uuid::random(), kAgent, Uuid::random(), Uuid::random(),
                                        Uuid::random(), inventory.element());
  EXPECT_FALSE(signer_->sign(broken));
  EXPECT_TRUE(log->contains(
      "Error signing event: Unable to prepare the XmlEvent event because the Signature node was "
      "unexpectedly missing."));

  // The script replaces the real tool only now; the broken envelope above was already refused
  // while the working tool was in place.
  installScriptTool("echo 'cannot sign' >&2; exit 1");
  EXPECT_FALSE(signer_->sign(eventWithBody(inventory)));
  // The doubled backslashes match a backslash followed by "n": the log line shows the line breaks
  // of the tool's output in escaped form.
  EXPECT_TRUE(log->contains(
      "Error signing event: The zvxmlsectool command exited with status 1; stdout:\\n\\nstderr:\\n"
      "cannot sign"));
}

TEST_F(EventSignerTest, ATextSignedWithAnotherKeyDoesNotVerify) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  const auto foreign = signing_test::foreignSet();
  // The template still names the agent's certificate, so the signed text looks like the agent's
  // own and differs only in the key used.
  auto prepared = signer_->preparedXMLDocument(eventWithBody(inventory),
                                               std::make_shared<RsaSha256XmlSignatureAlgorithm>());
  ASSERT_TRUE(prepared);
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "template.xml", (*prepared)->document().serialize());
  auto signedByOther = platform::runCommand(
      {ZV_XMLSECTOOL, "sign", "--privkey",
       foreign.files.privateKey.string() + "," + foreign.files.certificate.string(),
       (dir / "template.xml").string()});
  // The foreign signing must succeed first; otherwise verify would be given no signed text and
  // would fail for another reason.
  ASSERT_TRUE(signedByOther && signedByOther->exitedWith(0));
  testing_support::LogCapture log;
  EXPECT_FALSE(signer_->verify(signedByOther->standardOutput));
  EXPECT_TRUE(
      log->contains("Unable to verify event: The zvxmlsectool command exited with status 1"));
}
