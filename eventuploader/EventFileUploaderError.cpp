/*
 * Builds the upload errors together with the sentence that describes them. Each factory fills in
 * the kind, a code and finished text, so a caller can log the description without looking at the
 * kind. HTTP errors take their text from the status code through a table of phrases, while
 * transport errors take over the text of the client error they are made from.
 */
#include "eventuploader/EventFileUploaderError.h"

#include <map>

namespace zv {
namespace {

// The standard reason phrases, every word capitalised as the description shows them.
std::string reasonPhrase(long code) {
  // Built on the first call and kept for later ones.
  static const std::map<long, std::string> phrases{{100, "Continue"},
                                                   {101, "Switching Protocols"},
                                                   {200, "No Error"},
                                                   {201, "Created"},
                                                   {202, "Accepted"},
                                                   {204, "No Content"},
                                                   {300, "Multiple Choices"},
                                                   {301, "Moved Permanently"},
                                                   {302, "Found"},
                                                   {303, "See Other"},
                                                   {304, "Not Modified"},
                                                   {307, "Temporary Redirect"},
                                                   {308, "Permanent Redirect"},
                                                   {400, "Bad Request"},
                                                   {401, "Unauthorized"},
                                                   {403, "Forbidden"},
                                                   {404, "Not Found"},
                                                   {405, "Method Not Allowed"},
                                                   {408, "Request Timed Out"},
                                                   {409, "Conflict"},
                                                   {410, "No Longer Exists"},
                                                   {413, "Request Too Large"},
                                                   {415, "Unsupported Media Type"},
                                                   {429, "Too Many Requests"},
                                                   {500, "Internal Server Error"},
                                                   {501, "Unimplemented"},
                                                   {502, "Bad Gateway"},
                                                   {503, "Service Unavailable"},
                                                   {504, "Gateway Timed Out"}};
  // The exact code wins over its range: 404 gives "Not Found", while 418 has no entry and falls
  // through to "Client Error".
  if (auto found = phrases.find(code); found != phrases.end()) return found->second;
  if (code >= 100 && code < 200) return "Informational";
  if (code >= 200 && code < 300) return "Success";
  if (code >= 300 && code < 400) return "Redirected";
  if (code >= 400 && code < 500) return "Client Error";
  // Reached by 5xx codes without an entry, such as 599, and also by any number outside 100 to 599.
  return "Server Error";
}

}  // namespace

// For 404 the text reads "Received HTTP status 404 Not Found from the remote endpoint."
EventFileUploaderError EventFileUploaderError::httpErrorResponse(long code) {
  return {Kind::HttpErrorResponse, code,
          "Received HTTP status " + std::to_string(code) + " " + reasonPhrase(code) +
              " from the remote endpoint."};
}

// The code is 0 because no request was made, so there is no status to report.
EventFileUploaderError EventFileUploaderError::noValidEndpoint() {
  return {Kind::NoValidEndpoint, 0,
          "Could not obtain a valid endpoint from the agent configuration."};
}

// Only the text of the client error is kept. The code stays 0, which tells a caller that no HTTP
// status belongs to this failure.
EventFileUploaderError EventFileUploaderError::transport(const HttpClientError& error) {
  return {Kind::Transport, 0, error.description()};
}

}  // namespace zv
