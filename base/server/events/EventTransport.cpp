/*
 * Joins the event signer to the spool and builds the pair from a daemon's configuration. make()
 * either puts them together or says which signing item stood in the way, and makeOrExit() turns
 * such an error into the end of the process. The plain send() signs in memory and then spools the
 * result, whereas the one with parts signs from within the spooler's callback, straight into the
 * descriptor it is given.
 */
#include "base/server/events/EventTransport.h"

#include <cstdio>
#include <cstdlib>

#include "base/config/log/LogCategories.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventSigner.h"
#include "base/server/events/EventUploader.h"

namespace zv {

std::string EventTransportError::description() const {
  switch (code) {
    case Code::missingAgentCertificate:
      return "Certificate missing from agent configuration";
    case Code::missingPrivateKey:
      return "Private key missing from agent configuration";
    case Code::couldNotMakeSigningCertificate:
      return "Unexpected error in agent certificate: " + underlyingDescription;
  }
  // Reached only for a value outside the enumerators, as each of them returns in the switch.
  return underlyingDescription;
}

std::expected<std::shared_ptr<EventTransport>, EventTransport::Error> EventTransport::make(
    const AgentConfiguration& configuration) {
  auto uploader = std::make_shared<EventUploader>(configuration);
  // A daemon started while the core daemon was still making them finds them now.
  configuration.loadSigningItemsIfMissing();
  // The certificate is checked before the key, so when both are missing the error names the
  // certificate.
  const auto certificate = configuration.agentCertificate();
  if (!certificate) return std::unexpected(Error{Error::Code::missingAgentCertificate, {}});
  const auto privateKey = configuration.agentPrivateKey();
  if (!privateKey) return std::unexpected(Error{Error::Code::missingPrivateKey, {}});
  auto signing = SigningCertificate::make(*certificate, *privateKey);
  if (!signing)
    return std::unexpected(
        Error{Error::Code::couldNotMakeSigningCertificate, signing.error().description()});
  return std::make_shared<EventTransport>(
      std::move(uploader), std::make_shared<EventSigner>(configuration, std::move(*signing)));
}

std::shared_ptr<EventTransport> EventTransport::makeOrExit(const AgentConfiguration& configuration,
                                                           const platform::Logger& logger) {
  auto transport = make(configuration);
  if (transport) return std::move(*transport);
  const auto& error = transport.error();
  // The fault lines as the daemons have always written them.
  logger.fault("{}{}", error.description(),
               error.code == Error::Code::couldNotMakeSigningCertificate ? "\nUnable to proceed."
                                                                         : "; unable to proceed");
  // _Exit() runs no destructors or exit handlers and need not write out stdio buffers, so the open
  // output streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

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

// The info line comes before the signing here, so an error about the same event may still follow
// it. When the callback returns false, EventUploader drops its staged file and nothing reaches
// "Ready". The callback holds `event` and `parts` by reference and must therefore run before
// sendEventWrittenBy() returns, as it does there.
bool EventTransport::send(const BaseEvent& event, const std::vector<EventBodyPart>& parts) const {
  logger_.info("Sending XML event {}.", event.eventId().uuidString());
  return signedEventTransporter_->sendEventWrittenBy(event.eventId(), [&](int output) {
    if (eventSigner_->signInto(event, parts, output)) return true;
    logger_.error("Signed XML could not be created from event.");
    return false;
  });
}

}  // namespace zv
