#pragma once

#include <memory>

#include "base/config/identity/AgentIdentifier.h"
#include "base/server/events/BaseEvent.h"

namespace zv {

// The envelope of every event the agent uploads: who sent it, which event, platform, target
// and policy, the event's own XML, and the place of its signature.
class XmlEvent : public BaseEvent {
 public:
  XmlEvent(const Uuid& eventId, const AgentIdentifier& agentId, const Uuid& platformId,
           const Uuid& targetId, const Uuid& policyId, XmlElement element)
      : XmlEvent(eventId, agentId.uuidValue(), platformId, targetId, policyId, std::move(element)) {
  }
  XmlEvent(const Uuid& eventId, const Uuid& agentId, const Uuid& platformId, const Uuid& targetId,
           const Uuid& policyId, XmlElement element)
      : agentId_(agentId),
        eventId_(eventId),
        platformId_(platformId),
        targetId_(targetId),
        policyId_(policyId),
        eventElement_(std::move(element)) {}

  Uuid agentId() const override { return agentId_; }
  Uuid eventId() const override { return eventId_; }
  Uuid platformId() const override { return platformId_; }
  const Uuid& targetId() const { return targetId_; }
  const Uuid& policyId() const { return policyId_; }
  const XmlElement& eventElement() const { return eventElement_; }
  const XmlWrapper& signature() const override { return signature_; }
  void setSignature(XmlWrapper signature) override { signature_ = std::move(signature); }
  std::unique_ptr<BaseEvent> copy() const override { return std::make_unique<XmlEvent>(*this); }

  // A new "XmlEvent" element each time, holding a deep copy of the event's element: later
  // changes to that element do not reach an envelope already made.
  std::expected<XmlElement, XmlError> encodedAsXMLElement() const override;

 private:
  Uuid agentId_;
  Uuid eventId_;
  Uuid platformId_;
  XmlWrapper signature_;
  Uuid targetId_;
  Uuid policyId_;
  XmlElement eventElement_;
};

}  // namespace zv
