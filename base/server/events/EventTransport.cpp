#include "base/server/events/EventTransport.h"

#include "base/config/log/LogCategories.h"

namespace zv {

EventTransport::EventTransport(std::shared_ptr<const SignedEventTransporter> signedEventTransporter,
                               std::shared_ptr<const EventSignerProtocol> eventSigner)
    : logger_(commonLogger(LogCategory::eventTransport)),
      signedEventTransporter_(std::move(signedEventTransporter)),
      eventSigner_(std::move(eventSigner)) {}

bool EventTransport::send(const BaseEvent& event) const {
  const auto signedXML = eventSigner_->sign(event);
  if (!signedXML) {
    logger_.error("Signed XML could not be created from event.");
    return false;
  }
  logger_.info("Sending XML event {}.", event.eventId().uuidString());
  return signedEventTransporter_->sendEvent(event.eventId(), *signedXML);
}

}  // namespace zv
