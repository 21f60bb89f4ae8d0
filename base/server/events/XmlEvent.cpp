/*
 * Builds the upload envelope around an event's own XML: the namespaces go on the root first, then
 * the ids, signature text and body follow as child elements in a fixed order.
 */
#include "base/server/events/XmlEvent.h"

#include <new>

#include "base/contracts/DataContract.h"

namespace zv {
namespace {

// A declaration that fails is treated as lack of memory and thrown, so it does not come back
// through the std::expected result.
void declare(XmlElement& element, std::string_view prefix, const std::string& uri) {
  if (!element.declareNamespace(prefix, uri)) throw std::bad_alloc();
}

}  // namespace

std::expected<XmlElement, XmlError> XmlEvent::encodedAsXMLElement() const {
  auto envelope = XmlElement::create("XmlEvent");
  declare(envelope, "", DataContract::agentNamespaceUrl("Events/"));
  declare(envelope, "sdca", DataContract::agentNamespaceUrl(""));
  declare(envelope, "arr", "http://schemas.microsoft.com/2003/10/Serialization/Arrays");
  declare(envelope, "i", "http://www.w3.org/2001/XMLSchema-instance");
  declare(envelope, "mss", "http://schemas.microsoft.com/2003/10/Serialization/");
  envelope.appendElement("AgentId").setText(agentId_.uuidString());
  envelope.appendElement("EventId").setText(eventId_.uuidString());
  envelope.appendElement("PlatformId").setText(platformId_.uuidString());
  envelope.appendElement("PolicyId").setText(policyId_.uuidString());
  // The signature goes in as text, so markup in it is escaped: "<mine/>" is stored as
  // "&lt;mine/&gt;".
  envelope.appendElement("Signature").setText(signature_.xml);
  envelope.appendElement("EventXml").appendCopy(eventElement_);
  envelope.appendElement("TargetId").setText(targetId_.uuidString());
  return envelope;
}

}  // namespace zv
