#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/server/events/EventSignerProtocol.h"
#include "base/server/events/EventTransporter.h"
#include "base/server/events/SignedEventTransporter.h"
#include "platform/log/Logger.h"

namespace zv {

class AgentConfiguration;

// Why a daemon's event transport cannot be made; nothing was touched then.
struct EventTransportError {
  enum class Code { missingAgentCertificate, missingPrivateKey, couldNotMakeSigningCertificate };
  Code code;
  std::string underlyingDescription;  // for couldNotMakeSigningCertificate

  std::string description() const;
};

// Signs each event and hands the signed text on to the spool. Made once per daemon and used
// from any thread.
class EventTransport : public EventTransporter {
 public:
  using Error = EventTransportError;

  // The transport of a daemon: spooled into the configuration's "Transfer/Ready", signed with
  // its agent certificate and key, which must make a signing certificate.
  static std::expected<std::shared_ptr<EventTransport>, Error> make(
      const AgentConfiguration& configuration);
  // The same for a daemon that cannot go on without one: without the certificate, the key, or
  // a pair that can sign, no event of the daemon could ever be reported, so the process logs a
  // fault on `logger` and ends with status 1, for the service manager to start it again once
  // the certificate set is back.
  static std::shared_ptr<EventTransport> makeOrExit(const AgentConfiguration& configuration,
                                                    const platform::Logger& logger);

  EventTransport(std::shared_ptr<const SignedEventTransporter> signedEventTransporter,
                 std::shared_ptr<const EventSignerProtocol> eventSigner);

  bool send(const BaseEvent& event) const override;
  bool send(const BaseEvent& event, const std::vector<EventBodyPart>& parts) const override;

 private:
  platform::Logger logger_;
  std::shared_ptr<const SignedEventTransporter> signedEventTransporter_;
  std::shared_ptr<const EventSignerProtocol> eventSigner_;
};

}  // namespace zv
