/*
 * Sends one event file as the body of an HTTP POST and reports the result through a callback.
 * make() settles the target URL before an object exists, so main() can work from stored members
 * alone. main() builds the request, performs it on the caller's connection and ends in a transport
 * failure, a status outside 2xx, or success, with one completion call for each. Nothing here moves
 * or deletes the file.
 */
#include "eventuploader/EventFileUploader.h"

#include "platform/log/Logger.h"

namespace zv {
namespace {

// Built on the first call and shared afterwards; the language makes that first initialisation
// thread-safe.
const platform::Logger& eventFileUploaderLogger() {
  static const platform::Logger instance{"com.velmora.zv.eventuploader", "uploading"};
  return instance;
}

// The lead byte gives the length of a sequence, and each byte after it must begin with the bits
// 10. For 0xC3 0xA9, 0xC3 >> 5 is 6, so the length is 2, and 0xA9 >> 6 is 2, so the pair passes.
bool isUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80         ? 1
                          : (lead >> 5) == 6  ? 2
                          : (lead >> 4) == 14 ? 3
                          : (lead >> 3) == 30 ? 4
                                              : 0;
    // A length of 0 would keep the loop on the same byte for ever, and a sequence cut off by the
    // end of the text would make the inner loop read past it.
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    i += length;
  }
  return true;
}

}  // namespace

EventFileUploader::EventFileUploader(std::filesystem::path eventFile, Url eventEndpoint,
                                     std::shared_ptr<const HttpSession> session,
                                     AgentConfiguration& configuration, Completion completion)
    : eventFile_(std::move(eventFile)),
      eventEndpoint_(std::move(eventEndpoint)),
      session_(std::move(session)),
      configuration_(&configuration),
      completion_(std::move(completion)) {}

std::expected<EventFileUploader, EventFileUploaderError> EventFileUploader::make(
    std::filesystem::path source, std::shared_ptr<const HttpSession> session,
    AgentConfiguration& configuration, Completion completion) {
  const auto agentEndpoint = configuration.agentEndpoint();
  if (!agentEndpoint) return std::unexpected(EventFileUploaderError::noValidEndpoint());
  auto eventEndpoint = agentEndpoint->appendingPathComponent("xmlevents");
  // A base that cannot take the path component is reported with the same error as a missing
  // endpoint.
  if (!eventEndpoint) return std::unexpected(EventFileUploaderError::noValidEndpoint());
  return EventFileUploader(std::move(source), std::move(*eventEndpoint), std::move(session),
                           configuration, std::move(completion));
}

std::string EventFileUploader::contentTypeFor(const std::filesystem::path& file) {
  return file.extension() == ".gz" ? "application/xml+gzip" : "application/xml";
}

std::optional<std::string> EventFileUploader::decodeResponse(const std::string& body) {
  if (body.empty() || !isUtf8(body)) return std::nullopt;
  return body;
}

void EventFileUploader::main(HttpSession::Connection& connection) const {
  main(connection, configuration_->makeBearerToken());
}

void EventFileUploader::main(HttpSession::Connection& connection,
                             std::optional<std::string> bearerToken) const {
  const std::string name = eventFile_.filename().string();
  HttpRequest request{.method = HttpRequest::Method::Post,
                      .url = eventEndpoint_,
                      .headers = {{"Content-Type", contentTypeFor(eventFile_)}},
                      .bodyFile = eventFile_};
  // The token becomes the whole header value, so it must already carry its scheme; nothing is put
  // before it here.
  if (bearerToken) request.headers.emplace_back("Authorization", std::move(*bearerToken));
  eventFileUploaderLogger().debug("About to upload data from {}", name);

  auto response = session_->perform(request, connection);
  if (!response) {
    eventFileUploaderLogger().debug("Received error uploading {}: {}", name,
                                    response.error().description());
    completion_(eventFile_, EventFileUploaderError::transport(response.error()));
    return;
  }
  const long status = response->statusCode;
  // A redirect status that the session hands back counts as a failure too: 302 ends here just as
  // 500 does.
  if (status < 200 || status > 299) {
    eventFileUploaderLogger().debug("Received response with status {} uploading {}", status, name);
    // The body goes to the debug log only; the error passed on carries just the status.
    if (auto text = decodeResponse(response->body))
      eventFileUploaderLogger().debug("Server response body: {}", *text);
    completion_(eventFile_, EventFileUploaderError::httpErrorResponse(status));
    return;
  }
  eventFileUploaderLogger().debug("Successfully uploaded {}", name);
  completion_(eventFile_, std::nullopt);
}

}  // namespace zv
