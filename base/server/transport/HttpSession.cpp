#include "base/server/transport/HttpSession.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/server/transport/CurlStringList.h"
#include "platform/io/UniqueFd.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

using Clock = std::chrono::steady_clock;

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

size_t readBody(char* buffer, size_t size, size_t count, void* descriptor) {
  for (;;) {
    const ssize_t got = ::read(*static_cast<const int*>(descriptor), buffer, size * count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// Where a reply body goes, up to its limit.
struct BodySink {
  std::string& body;
  std::size_t limit;
  bool exceeded = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<BodySink*>(target);
  const size_t bytes = size * count;
  if (bytes > sink.limit - std::min(sink.limit, sink.body.size())) {
    sink.exceeded = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink.body.append(data, bytes);
  return bytes;
}

int checkStop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

bool isTrustFailure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

HttpClientError transportFailure(CURLcode code, const char* errorText, const std::string& host) {
  std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  if (code == CURLE_ABORTED_BY_CALLBACK) return HttpClientError::explicitlyCancelled();
  if (isTrustFailure(code)) return HttpClientError::serverTrustFailed(host + ": " + detail);
  return HttpClientError::sessionTaskFailed(code, detail, code == CURLE_OPERATION_TIMEDOUT);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 301, 302 and 303 would have the request repeated as a GET.
bool keepsMethod(long status) { return status == 307 || status == 308; }

std::string origin(const Url& url) {
  const auto port = url.effectivePort();
  return url.scheme() + "://" + url.host() + (port ? ":" + std::to_string(*port) : "");
}

// A file body up to this size is read whole and handed over with the request, which then
// leaves in one write with its header, as a command-line client sends it; a streamed body
// always leaves in writes of its own, and each extra write costs the server a read.
constexpr std::uintmax_t kBodyReadWholeLimit = 64 * 1024;

// A body file open for reading, with its size as the open file has it.
struct BodyFile {
  platform::UniqueFd descriptor;
  std::uintmax_t size = 0;
};

// A name that is no regular file (a FIFO, a device, a folder) is refused at once instead of
// read or waited on, and so is a link, whatever it points at: a spool entry swapped for one
// after it was listed would otherwise post the file it names. What is posted is read from the
// descriptor checked here. Reads of a regular file never block, so the open's O_NONBLOCK stays.
std::optional<BodyFile> openBodyFile(const std::filesystem::path& path) {
  platform::UniqueFd descriptor(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat info {};
  if (!descriptor || ::fstat(descriptor.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return BodyFile{std::move(descriptor), static_cast<std::uintmax_t>(info.st_size)};
}

// Exactly the size announced, as a streamed body would send.
std::optional<std::string> readWhole(int descriptor, std::uintmax_t size) {
  std::string text(size, '\0');
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t got = ::read(descriptor, text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return text;
}

long wholeSecondsAtLeastOne(std::chrono::milliseconds duration) {
  const auto seconds = (duration.count() + 999) / 1000;
  return static_cast<long>(std::max<std::int64_t>(seconds, 1));
}

}  // namespace

struct HttpSession::Attempt {
  HttpRequest::Method method;
  Url url;
  const std::vector<std::pair<std::string, std::string>>& headers;
  std::string body;
  std::filesystem::path bodyFile;
  Clock::time_point deadline;
};

HttpSession::HttpSession(std::string host, ServerTrust trust, HttpSessionSettings settings)
    : host_(std::move(host)), trust_(trust), settings_(std::move(settings)) {}

bool HttpSession::servesHost(const std::string& host) const {
  return equalIgnoringCase(host, host_);
}

HttpSession::Connection::Connection() : handle_(CurlEasy::make()) {}

HttpSession::Connection::~Connection() = default;

std::expected<HttpResponse, HttpClientError> HttpSession::perform(const HttpRequest& request,
                                                                  std::stop_token stop) const {
  // A connection of its own per exchange, closed when the exchange ends, since the daemons'
  // exchanges are minutes apart and an idle connection would only hold the server.
  Connection connection;
  return perform(request, connection, std::move(stop));
}

std::expected<HttpResponse, HttpClientError> HttpSession::perform(const HttpRequest& request,
                                                                  Connection& connection,
                                                                  std::stop_token stop) const {
  if (!servesHost(request.url.host()))
    return std::unexpected(HttpClientError::serverTrustFailed("no trust is set up for the host " +
                                                              request.url.host()));
  if (!connection.handle_)
    return std::unexpected(HttpClientError::sessionTaskFailed(
        CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY), false));

  const auto limit =
      request.timeout ? std::min(*request.timeout, settings_.totalTimeout) : settings_.totalTimeout;
  Attempt attempt{request.method, request.url,      request.headers,
                  request.body,   request.bodyFile, Clock::now() + limit};
  for (int redirects = 0;; ++redirects) {
    auto reply = performOnce(connection, attempt, stop);
    if (!reply) return std::unexpected(reply.error());
    auto& [response, location] = *reply;
    auto target =
        location && isRedirect(response.statusCode) ? Url::parse(*location) : std::nullopt;
    if (!target) return std::move(response);
    if (attempt.method == HttpRequest::Method::Post && !keepsMethod(response.statusCode))
      return std::move(response);
    if (!target->sameOrigin(attempt.url))
      return std::unexpected(HttpClientError::serverTrustFailed(
          "the redirect from " + origin(attempt.url) + " to " + origin(*target) + " was refused"));
    if (redirects >= settings_.maximumRedirects)
      return std::unexpected(HttpClientError::sessionTaskFailed(
          CURLE_TOO_MANY_REDIRECTS, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), false));
    attempt.url = *target;
  }
}

std::expected<HttpSession::Reply, HttpClientError> HttpSession::performOnce(
    Connection& connection, const Attempt& attempt, std::stop_token stop) const {
  auto& handle = *connection.handle_;
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(attempt.deadline - Clock::now());
  if (remaining.count() <= 0)
    return std::unexpected(HttpClientError::sessionTaskFailed(
        CURLE_OPERATION_TIMEDOUT, "the exchange ran out of time", true));

  CurlStringList headers;
  for (const auto& [name, value] : attempt.headers) headers.append(name + ": " + value);
  // A body is sent at once; waiting for "100 Continue" only slows every post down.
  headers.append("Expect:");
  CurlStringList resolve;
  for (const auto& entry : settings_.resolve) resolve.append(entry);
  const std::string trustBundle = platform::SystemRoot::resolve(settings_.trustBundle).string();
  const bool validate = trust_ == ServerTrust::ValidateChainAndHost;

  // Opened anew for every attempt, so a redirect that keeps the method sends the body again.
  std::optional<BodyFile> bodyFile;
  int streamedBody = -1;
  const std::string* body = &attempt.body;
  std::optional<std::string> fileText;
  curl_off_t bodySize = static_cast<curl_off_t>(attempt.body.size());
  if (attempt.method == HttpRequest::Method::Post && !attempt.bodyFile.empty()) {
    const auto unreadable = [&] {
      return std::unexpected(HttpClientError::sessionTaskFailed(
          CURLE_READ_ERROR, "cannot read the body file " + attempt.bodyFile.string(), false));
    };
    bodyFile = openBodyFile(attempt.bodyFile);
    if (!bodyFile) return unreadable();
    bodySize = static_cast<curl_off_t>(bodyFile->size);
    if (bodyFile->size <= kBodyReadWholeLimit) {
      fileText = readWhole(bodyFile->descriptor.get(), bodyFile->size);
      if (!fileText) return unreadable();
      body = &*fileText;
      bodyFile.reset();
    } else {
      streamedBody = bodyFile->descriptor.get();
    }
  }

  Reply reply;
  char errorText[CURL_ERROR_SIZE] = {};
  handle.reset();
  handle.set(CURLOPT_URL, attempt.url.string().c_str());
  handle.set(CURLOPT_PROTOCOLS_STR, "http,https");
  handle.set(CURLOPT_NOSIGNAL, 1L);
  handle.set(CURLOPT_ERRORBUFFER, errorText);
  handle.set(CURLOPT_HTTPHEADER, headers.get());
  if (resolve.get()) handle.set(CURLOPT_RESOLVE, resolve.get());
  handle.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  handle.set(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  handle.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  handle.set(CURLOPT_LOW_SPEED_TIME, wholeSecondsAtLeastOne(settings_.stallTimeout));
  handle.set(CURLOPT_SSL_VERIFYPEER, validate ? 1L : 0L);
  handle.set(CURLOPT_SSL_VERIFYHOST, validate ? 2L : 0L);
  if (validate) {
    handle.set(CURLOPT_CAINFO, trustBundle.c_str());
    // Only the bundle counts, never a folder of authorities compiled into the library.
    handle.set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (attempt.method == HttpRequest::Method::Post) {
    handle.set(CURLOPT_POST, 1L);
    handle.set(CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    if (bodyFile) {
      handle.set(CURLOPT_READFUNCTION, readBody);
      handle.set(CURLOPT_READDATA, &streamedBody);
    } else {
      handle.set(CURLOPT_POSTFIELDS, body->c_str());
    }
  } else {
    handle.set(CURLOPT_HTTPGET, 1L);
  }
  BodySink sink{reply.response.body, settings_.maximumReplyBytes};
  handle.set(CURLOPT_WRITEFUNCTION, collectBody);
  handle.set(CURLOPT_WRITEDATA, &sink);
  handle.set(CURLOPT_NOPROGRESS, 0L);
  handle.set(CURLOPT_XFERINFOFUNCTION, checkStop);
  handle.set(CURLOPT_XFERINFODATA, &stop);

  const CURLcode result = curl_easy_perform(handle.get());
  if (result == CURLE_OK) {
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &reply.response.statusCode);
    char* location = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location);
    if (location) reply.redirectUrl = location;
  }
  // The options point at this frame's buffers and lists; none may outlive it in the handle.
  handle.reset();
  if (sink.exceeded)
    return std::unexpected(HttpClientError::sessionTaskFailed(
        CURLE_WRITE_ERROR,
        "the reply is longer than " + std::to_string(settings_.maximumReplyBytes) + " bytes",
        false));
  if (result != CURLE_OK) return std::unexpected(transportFailure(result, errorText, host_));
  return reply;
}

}  // namespace zv
