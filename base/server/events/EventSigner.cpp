#include "base/server/events/EventSigner.h"

#include "base/config/log/LogCategories.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/signing/Signature.h"
#include "base/server/signing/XmlSignatureAlgorithmProvider.h"
#include "base/xml/XmlCanonicalizer.h"
#include "base/xml/XmlDocument.h"

namespace zv {
namespace {

Signature signatureTemplate(const XmlSignatureAlgorithmPtr& algorithm,
                            const SigningCertificate& certificate) {
  Signature signature(std::nullopt, algorithm);
  auto reference = std::make_shared<Reference>(XmlDigestMethod(algorithm->digestAlgorithmName()));
  reference->uri = "";
  reference->transformChain.transforms.push_back(
      std::make_shared<XmlDsigEnvelopedSignatureTransform>(
          XmlTransformAlgorithm::envelopedSignature().name()));
  signature.signedInfo.references.push_back(reference);
  signature.keyInfo.clauses.push_back(
      KeyInfoX509Data{{X509IssuerSerial{certificate.issuerName(), certificate.serialNumber()}}});
  return signature;
}

}  // namespace

std::string EventSignerError::description() const {
  return "Unable to prepare the " + (name ? *name + " event" : std::string("event")) + " because " +
         reason + ".";
}

EventSigner::EventSigner(const AgentConfiguration& agentConfiguration,
                         SigningCertificate signingCertificate, XmlSecTool::Options toolOptions)
    : logger_(commonLogger(LogCategory::eventSigner)),
      signingCertificate_(std::move(signingCertificate)),
      agentConfiguration_(agentConfiguration),
      toolOptions_(toolOptions) {}

std::string EventSigner::description(const PreparationFailure& failure) {
  return std::visit([](const auto& error) { return error.description(); }, failure);
}

std::expected<std::shared_ptr<XmlTree>, EventSigner::PreparationFailure>
EventSigner::preparedXMLDocument(const BaseEvent& event,
                                 const XmlSignatureAlgorithmPtr& algorithm) const {
  auto copy = event.copy();
  XmlWrapper placeholder;
  if (auto updated = placeholder.update(XmlElement::create("")); !updated)
    return std::unexpected(updated.error());
  copy->setSignature(std::move(placeholder));

  auto envelope = copy->encodedAsXMLElement();
  if (!envelope) return std::unexpected(envelope.error());
  auto parsed = XmlDocument::parse(envelope->serialize());
  if (!parsed) return std::unexpected(parsed.error());
  auto tree = XmlTree::adopt(std::move(*parsed));

  const auto root = XmlElement::rootOf(tree);
  const auto holder = root ? root->firstChildElement("Signature") : std::nullopt;
  if (!holder)
    return std::unexpected(
        EventSignerError{envelope->name(), "the Signature node was unexpectedly missing"});
  auto signature = signatureTemplate(algorithm, signingCertificate_).xmlElement();
  if (!signature) return std::unexpected(signature.error());
  auto parent = *holder;
  parent.appendCopy(*signature);
  return tree;
}

std::optional<std::string> EventSigner::sign(const BaseEvent& event) const {
  const auto algorithm =
      XmlSignatureAlgorithmProvider(agentConfiguration_).defaultSignatureAlgorithm();
  if (!algorithm) {
    logger_.error("Error signing event: No configured signature algorithm");
    return std::nullopt;
  }
  auto document = preparedXMLDocument(event, algorithm);
  if (!document) {
    logger_.error("Error signing event: {}", description(document.error()));
    return std::nullopt;
  }
  auto tool = XmlSecTool::create(agentConfiguration_, toolOptions_);
  if (!tool) {
    logger_.error("Error signing event: {}", tool.error().description());
    return std::nullopt;
  }
  auto signedText = (*tool)->sign((*document)->document().serialize());
  if (!signedText) {
    logger_.error("Error signing event: {}", signedText.error().description());
    return std::nullopt;
  }
  return std::move(*signedText);
}

bool EventSigner::verify(std::string_view signedXML) const {
  auto tool = XmlSecTool::create(agentConfiguration_, toolOptions_);
  if (!tool) {
    logger_.error("Unable to verify event: {}", tool.error().description());
    return false;
  }
  if (auto verified = (*tool)->verifySelfSigned(signedXML); !verified) {
    logger_.error("Unable to verify event: {}", verified.error().description());
    return false;
  }
  return true;
}

}  // namespace zv
