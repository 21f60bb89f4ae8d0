/*
 * Turns an event into signed XML in two stages: preparedXMLDocument() builds the envelope with a
 * signature template inside, and a signing tool created for the call fills that in. sign() keeps
 * the whole text in memory, while signInto() cuts it at the part markers and feeds text and parts
 * to the tool in turn. Both need a configured algorithm before anything else and stop at the first
 * failure, which is logged here and reaches the caller only as an empty result or false. verify()
 * runs the same kind of tool on a text that is already signed.
 */
#include "base/server/events/EventSigner.h"

#include "base/config/log/LogCategories.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/signing/Signature.h"
#include "base/server/signing/XmlSignatureAlgorithmProvider.h"
#include "base/xml/XmlCanonicalizer.h"
#include "base/xml/XmlDocument.h"
#include "platform/files/ScratchFile.h"

namespace zv {
namespace {

Signature signatureTemplate(const XmlSignatureAlgorithmPtr& algorithm,
                            const SigningCertificate& certificate) {
  Signature signature(std::nullopt, algorithm);
  auto reference = std::make_shared<Reference>(XmlDigestMethod(algorithm->digestAlgorithmName()));
  reference->uri = "";
  // The enveloped-signature transform leaves the signature element out of the digested content.
  // The signature sits inside the document it covers, so without this step filling in its values
  // would change the very content they were computed from.
  reference->transformChain.transforms.push_back(
      std::make_shared<XmlDsigEnvelopedSignatureTransform>(
          XmlTransformAlgorithm::envelopedSignature().name()));
  signature.signedInfo.references.push_back(reference);
  // The template names the certificate by issuer and serial number and does not embed it.
  signature.keyInfo.clauses.push_back(
      KeyInfoX509Data{{X509IssuerSerial{certificate.issuerName(), certificate.serialNumber()}}});
  return signature;
}

}  // namespace

std::string EventSignerError::description() const {
  return "Unable to prepare the " + (name ? *name + " event" : std::string("event")) + " because " +
         reason + ".";
}

// The configuration is kept by reference and read again in each signing or verifying call, so it
// must outlive the signer.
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
  // The copy is given a placeholder signature because its encoded form must contain a "Signature"
  // element, into which the template is put further down.
  XmlWrapper placeholder;
  if (auto updated = placeholder.update(XmlElement::create("")); !updated)
    return std::unexpected(updated.error());
  copy->setSignature(std::move(placeholder));

  auto envelope = copy->encodedAsXMLElement();
  if (!envelope) return std::unexpected(envelope.error());
  // The encoded element is written out and parsed again, which gives a document whose tree can be
  // shared with the caller and edited in place.
  auto parsed = XmlDocument::parse(envelope->serialize());
  if (!parsed) return std::unexpected(parsed.error());
  auto tree = XmlTree::adopt(std::move(*parsed));

  const auto root = XmlElement::rootOf(tree);
  // A document without a root and a root without a "Signature" child both end in the same error.
  const auto holder = root ? root->firstChildElement("Signature") : std::nullopt;
  if (!holder)
    return std::unexpected(
        EventSignerError{envelope->name(), "the Signature node was unexpectedly missing"});
  auto signature = signatureTemplate(algorithm, signingCertificate_).xmlElement();
  if (!signature) return std::unexpected(signature.error());
  auto parent = *holder;
  // The append works on `tree` through the handle `parent`, so the template stays in the returned
  // tree after the handle is gone.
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

bool EventSigner::signInto(const BaseEvent& event, const std::vector<EventBodyPart>& parts,
                           int output) const {
  const auto algorithm =
      XmlSignatureAlgorithmProvider(agentConfiguration_).defaultSignatureAlgorithm();
  if (!algorithm) {
    logger_.error("Error signing event: No configured signature algorithm");
    return false;
  }
  auto document = preparedXMLDocument(event, algorithm);
  if (!document) {
    logger_.error("Error signing event: {}", description(document.error()));
    return false;
  }
  // The text around the parts: markers are empty elements, written "<marker/>".
  const auto text = (*document)->document().serialize();
  // The pieces are views into `text`, which therefore has to live until the tool has run. There is
  // one piece more than there are parts: if the text reads A p B q C, with p and q the markers,
  // the pieces are A, B and C.
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (const auto& part : parts) {
    const auto marker = "<" + part.marker + "/>";
    // Each search covers only what follows the previous marker, so a marker that stands too early
    // is not found, and one that is repeated further on is refused. Both end the call before a
    // tool is created.
    const auto at = rest.find(marker);
    if (at == std::string_view::npos || rest.find(marker, at + 1) != std::string_view::npos) {
      logger_.error("Error signing event: its text holds the place of the part {} not once",
                    part.marker);
      return false;
    }
    pieces.push_back(rest.substr(0, at));
    rest.remove_prefix(at + marker.size());
  }
  // What follows the last marker, or the whole text when there are no parts.
  pieces.push_back(rest);
  auto tool = XmlSecTool::create(agentConfiguration_, toolOptions_);
  if (!tool) {
    logger_.error("Error signing event: {}", tool.error().description());
    return false;
  }
  // Alternates between pieces and parts: with two parts the order is piece 0, part 0, piece 1,
  // part 1, piece 2. The break after the last piece keeps `parts` from being indexed past its end.
  const auto writeDocument = [&](int fd) -> std::expected<void, std::string> {
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      if (auto written = platform::writeAll(fd, pieces[index]); !written)
        return std::unexpected(written.error().message());
      if (index == parts.size()) break;
      if (auto written = parts[index].write(fd); !written)
        return std::unexpected("the part " + parts[index].marker + ": " +
                               written.error().message());
    }
    return {};
  };
  if (auto signedText = (*tool)->signInto(writeDocument, output); !signedText) {
    logger_.error("Error signing event: {}", signedText.error().description());
    return false;
  }
  return true;
}

// False stands for a tool that could not be created as well as for a text that does not verify;
// only the log tells the two apart.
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
