#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/Url.h"
#include "base/server/transport/HttpSession.h"
#include "eventuploader/EventFileUploaderError.h"

namespace zv {

// Posts one spooled event file to the server's "xmlevents" endpoint with a freshly signed
// bearer token, and tells its owner how the upload ended. Made once, run once.
class EventFileUploader {
 public:
  using Completion = std::function<void(const std::filesystem::path& eventFile,
                                        const std::optional<EventFileUploaderError>& error)>;

  // Fails with noValidEndpoint when the configuration has no agent endpoint.
  static std::expected<EventFileUploader, EventFileUploaderError> make(
      std::filesystem::path source, std::shared_ptr<const HttpSession> session,
      AgentConfiguration& configuration, Completion completion);

  // Sends the request and calls the completion exactly once before returning. The uploads of a
  // run share one connection, so a spool of many files needs one handshake. The bearer token
  // is made now, so its request time is the start of this file's upload.
  void main(HttpSession::Connection& connection) const;
  // The same with a token made by the caller (nothing: sent without one, as when it cannot be
  // made).
  void main(HttpSession::Connection& connection, std::optional<std::string> bearerToken) const;

  const Url& eventEndpoint() const { return eventEndpoint_; }
  // The body of an error answer as text: nothing when it is empty or not UTF-8.
  static std::optional<std::string> decodeResponse(const std::string& body);
  static std::string contentTypeFor(const std::filesystem::path& file);

 private:
  EventFileUploader(std::filesystem::path eventFile, Url eventEndpoint,
                    std::shared_ptr<const HttpSession> session, AgentConfiguration& configuration,
                    Completion completion);

  std::filesystem::path eventFile_;
  Url eventEndpoint_;
  std::shared_ptr<const HttpSession> session_;
  AgentConfiguration* configuration_;
  Completion completion_;
};

}  // namespace zv
