#pragma once

#include <memory>

#include "base/server/events/EventSignerProtocol.h"
#include "base/server/events/EventTransporter.h"
#include "base/server/events/SignedEventTransporter.h"
#include "platform/log/Logger.h"

namespace zv {

// Signs each event and hands the signed text on to the spool. Made once per daemon and used
// from any thread.
class EventTransport : public EventTransporter {
 public:
  EventTransport(std::shared_ptr<const SignedEventTransporter> signedEventTransporter,
                 std::shared_ptr<const EventSignerProtocol> eventSigner);

  bool send(const BaseEvent& event) const override;

 private:
  platform::Logger logger_;
  std::shared_ptr<const SignedEventTransporter> signedEventTransporter_;
  std::shared_ptr<const EventSignerProtocol> eventSigner_;
};

}  // namespace zv
