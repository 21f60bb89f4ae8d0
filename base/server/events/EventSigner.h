#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/server/events/EventSignerProtocol.h"
#include "base/server/signing/SignedXmlErrors.h"
#include "base/server/signing/SigningCertificate.h"
#include "base/server/signing/XmlSecTool.h"
#include "base/server/signing/XmlSignatureAlgorithm.h"
#include "base/xml/XmlTree.h"
#include "platform/log/Logger.h"

namespace zv {

class AgentConfiguration;

struct EventSignerError {
  // The name of the envelope's root element, when there is one.
  std::optional<std::string> name;
  std::string reason;
  std::string description() const;
};

// Signs events with the agent's certificate: the envelope gets an XML Signature template for
// the configured algorithm, and the signing tool computes its values. Keeps no state between
// calls and may be used from several threads at once; every call has its own tool.
class EventSigner : public EventSignerProtocol {
 public:
  using Error = EventSignerError;
  using PreparationFailure = std::variant<EventSignerError, XmlError, XmlSignatureFailure>;

  EventSigner(const AgentConfiguration& agentConfiguration, SigningCertificate signingCertificate,
              XmlSecTool::Options toolOptions = {});

  const SigningCertificate& signingCertificate() const { return signingCertificate_; }

  // The tool's output unchanged, or nothing (with an error line) when the event cannot be
  // signed.
  std::optional<std::string> sign(const BaseEvent& event) const override;
  // The envelope's text is made as sign() makes it; each marker, which must stand in it once
  // and in the parts' order, is replaced by its part on the way into the tool.
  bool signInto(const BaseEvent& event, const std::vector<EventBodyPart>& parts,
                int output) const override;
  // Whether the tool verifies the text against the agent's own certificate.
  bool verify(std::string_view signedXML) const override;

  // The envelope as a document whose "Signature" holds the signature template; the caller's
  // event is not changed.
  std::expected<std::shared_ptr<XmlTree>, PreparationFailure> preparedXMLDocument(
      const BaseEvent& event, const XmlSignatureAlgorithmPtr& algorithm) const;

  static std::string description(const PreparationFailure& failure);

 private:
  platform::Logger logger_;
  SigningCertificate signingCertificate_;
  const AgentConfiguration& agentConfiguration_;
  XmlSecTool::Options toolOptions_;
};

}  // namespace zv
