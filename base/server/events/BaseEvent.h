#pragma once

#include <expected>
#include <memory>

#include "base/config/util/Uuid.h"
#include "base/server/events/XmlWrapper.h"
#include "base/xml/XmlElement.h"
#include "base/xml/XmlError.h"

namespace zv {

// A record that carries its own XML signature as text.
class SignableContract {
 public:
  virtual ~SignableContract() = default;
  virtual const XmlWrapper& signature() const = 0;
  virtual void setSignature(XmlWrapper signature) = 0;
};

// A record that renders itself as a new, unattached XML element.
class XMLEncodable {
 public:
  virtual ~XMLEncodable() = default;
  virtual std::expected<XmlElement, XmlError> encodedAsXMLElement() const = 0;
};

// What the event signer and the event transport accept.
class BaseEvent : public SignableContract, public XMLEncodable {
 public:
  virtual Uuid agentId() const = 0;
  virtual Uuid eventId() const = 0;
  virtual Uuid platformId() const = 0;
  // An independent copy, so that signing never changes the caller's event.
  virtual std::unique_ptr<BaseEvent> copy() const = 0;
};

}  // namespace zv
