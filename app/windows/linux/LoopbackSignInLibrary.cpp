/*
 * Signs a user in through the system browser with the OAuth authorization code flow and PKCE,
 * catching the redirect on a temporary listener on 127.0.0.1. One worker thread runs a sign-in
 * from start to end: it listens, opens the authorize URL, waits for the request that carries its
 * state value, exchanges the code for a token and reports once through the completion. The cancel
 * pipe links that thread to its callers: a valid write end marks a running sign-in, and one byte
 * in the pipe ends each wait. The mutex guards that descriptor and the remembered account, and is
 * released before a completion runs, so the completion may call back into the object.
 */
#include "app/windows/linux/LoopbackSignInLibrary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <span>

#include "app/windows/QELEntraAuthenticator.h"
#include "base/config/util/Base64.h"
#include "base/config/util/Url.h"
#include "base/server/transport/HttpSession.h"
#include "platform/process/DetachedProgram.h"

namespace trelvan {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on scope exit, so the early returns below need no cleanup of
// their own. Copying is deleted because two owners would close the same number twice, possibly
// after the kernel had reused it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The secondary code carries the provider's own error name when there is one; local failures leave
// it empty.
SignInError failure(std::string description, std::optional<std::string> secondary = {}) {
  return SignInError{std::string(SignInError::kDomain), LoopbackSignInLibrary::kSignInFailed,
                     std::move(secondary), std::move(description)};
}

std::string randomText(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  return zv::base64URLEncode(raw);
}

// The PKCE S256 challenge: the authorize URL shows only this hash, and the verifier itself goes
// out later with the token request, which ties the code to this sign-in.
std::string challengeFor(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return zv::base64URLEncode(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Everything outside the unreserved characters is escaped byte by byte, so "a+b/c" becomes
// "a%2Bb%2Fc"; a bare plus in a form body would be read as a space.
std::string formEncode(std::string_view text) {
  std::string encoded;
  // The unsigned type matters: isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 0x7F.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      encoded += static_cast<char>(c);
    else
      encoded += fmt::format("%{:02X}", c);
  }
  return encoded;
}

std::map<std::string, std::string> queryOf(std::string_view target) {
  std::map<std::string, std::string> items;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return items;
  auto query = std::string(target.substr(question + 1));
  // Must happen before percent decoding, so that only literal pluses turn into spaces: "a%2Bb+c"
  // decodes to "a+b c".
  std::replace(query.begin(), query.end(), '+', ' ');
  std::size_t start = 0;
  while (start <= query.size()) {
    // The last item has no '&' after it; its end becomes the query's size, start then moves one
    // past that and the loop stops.
    const auto end = std::min(query.find('&', start), query.size());
    const auto item = query.substr(start, end - start);
    const auto equals = item.find('=');
    // Items without '=' are dropped, and emplace keeps the first value when a name is repeated.
    if (equals != std::string::npos)
      items.emplace(zv::percentDecode(item.substr(0, equals)),
                    zv::percentDecode(item.substr(equals + 1)));
    start = end + 1;
  }
  return items;
}

// Waits for the descriptor to be readable, or the cancel pipe, or the deadline: 1 readable,
// 0 the deadline, -1 cancelled.
int waitReadable(int fd, int cancelFd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remainder is truncated to whole milliseconds, so less than one millisecond left already
    // counts as expired.
    if (left.count() <= 0) return 0;
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    // Each poll lasts at most one second, which also keeps the value within int; a poll that times
    // out just goes round and checks the deadline again.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    // Cancel is tested first and wins when both are ready. The byte is never read out of the pipe,
    // so every later wait of the same sign-in sees the cancel too.
    if (fds[1].revents) return -1;
    if (ready > 0 && fds[0].revents) return 1;
  }
}

// The request line's target of one GET, read whole within the limits; nothing for anything else.
std::optional<std::string> readGetTarget(int connection, int cancelFd,
                                         std::chrono::milliseconds timeout) {
  // One deadline covers the whole request, so a client sending a byte at a time cannot extend it.
  const auto deadline = Clock::now() + timeout;
  std::string request;
  char buffer[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read, so the buffer can pass the limit by less than one 1024-byte chunk.
    if (request.size() >= LoopbackSignInLibrary::kMaximumRequestBytes) return std::nullopt;
    if (waitReadable(connection, cancelFd, deadline) != 1) return std::nullopt;
    const auto count = ::recv(connection, buffer, sizeof buffer, 0);
    if (count <= 0) return std::nullopt;
    request.append(buffer, static_cast<std::size_t>(count));
  }
  if (!request.starts_with("GET /")) return std::nullopt;
  // Searching starts at the slash, at index 4. For "GET /?code=x HTTP/1.1" the space is found at
  // 12, and the eight characters "/?code=x" are returned.
  const auto end = request.find(' ', 4);
  const auto lineEnd = request.find("\r\n");
  if (end == std::string::npos || end > lineEnd) return std::nullopt;
  if (request.compare(end, 6, " HTTP/") != 0) return std::nullopt;
  return request.substr(4, end - 4);
}

void answer(int connection, int status, std::string_view reason, std::string_view body) {
  const auto reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\nCache-Control: no-store\r\n\r\n{}",
      status, reason, body.size(), body);
  ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Takes the first of these claims that is a string, in this order, and returns an empty name when
// the token does not decode or has none of them.
std::string usernameFrom(const std::string& token) {
  const auto claims = QELEntraAuthenticator::decodeAccessToken(token);
  if (!claims) return {};
  for (const char* name : {"preferred_username", "upn", "email", "unique_name", "name"})
    if (const auto found = claims->find(name); found != claims->end() && found->is_string())
      return found->get<std::string>();
  return {};
}

}  // namespace

SignInLibraryFactory LoopbackSignInLibrary::factory(Options options) {
  // The options are captured by value, so the factory can outlive its caller's copy and each
  // library gets its own.
  return [options](const SignInApplication& application)
             -> std::expected<std::unique_ptr<SignInLibrary>, SignInError> {
    const auto authority = zv::Url::parse(application.authority);
    if (!authority || authority->scheme() != "https")
      return std::unexpected(failure("The authority is no https URL: " + application.authority));
    return std::make_unique<LoopbackSignInLibrary>(application, options);
  };
}

bool LoopbackSignInLibrary::openInDefaultBrowser(const std::string& url) {
  static constexpr const char* kOpener = "/usr/bin/xdg-open";
  Fd program(::open(kOpener, O_RDONLY | O_CLOEXEC));
  // With no opener installed the sign-in fails at once instead of waiting for an answer until its
  // timeout.
  if (program.get() < 0) return false;
  return platform::startDetachedProgram(program.get(), kOpener, {url}).has_value();
}

LoopbackSignInLibrary::LoopbackSignInLibrary(SignInApplication application, Options options)
    : application_(std::move(application)), options_(std::move(options)) {}

// The lines passed here carry the client id, addresses, statuses and error names, but not the
// code, the verifier or the tokens.
void LoopbackSignInLibrary::libraryLog(const std::string& line) const {
  if (options_.log) options_.log(line);
}

LoopbackSignInLibrary::~LoopbackSignInLibrary() {
  // Cancelling comes first so that a worker waiting for the browser wakes up; otherwise the join
  // would last until the sign-in timeout.
  cancelCurrentSession();
  if (!worker_.joinable()) return;
  // True when the completion itself released the last owner of this object. A thread cannot join
  // itself, so it is detached; after the completion it only unwinds locals.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void LoopbackSignInLibrary::currentAccount(AccountCompletion completion) {
  std::optional<SignInAccount> account;
  {
    std::lock_guard lock(mutex_);
    account = account_;
  }
  // Runs on the caller's thread, before this method returns.
  completion(account, std::nullopt);
}

// A single account is held, so the argument is not compared. Only the account is remembered after
// a sign-in, not its token.
std::optional<SignInError> LoopbackSignInLibrary::removeAccount(const SignInAccount&) {
  std::lock_guard lock(mutex_);
  account_.reset();
  return std::nullopt;
}

bool LoopbackSignInLibrary::cancelCurrentSession() {
  // Holding the mutex keeps the worker from closing the write end between the check and the write,
  // when the number might already belong to another file.
  std::lock_guard lock(mutex_);
  if (cancelWrite_ < 0) return false;
  const char byte = 1;
  return ::write(cancelWrite_, &byte, 1) == 1;
}

void LoopbackSignInLibrary::acquireTokenInteractively(const InteractiveTokenParameters& parameters,
                                                      TokenCompletion completion) {
  int pipe[2];
  std::thread earlier;
  {
    std::unique_lock lock(mutex_);
    if (cancelWrite_ >= 0) {
      lock.unlock();
      completion(std::nullopt, failure("A sign-in is already running."));
      return;
    }
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
      lock.unlock();
      completion(std::nullopt, failure("No cancel pipe for the sign-in."));
      return;
    }
    // From here the sign-in counts as running: a second call is refused, and a cancel arriving
    // before the thread starts stays in the pipe until its first wait.
    cancelWrite_ = pipe[1];
    earlier = std::move(worker_);
  }
  // An earlier sign-in has ended: its thread only has its completion left to run.
  if (earlier.joinable()) {
    // The completion of the earlier sign-in may start this one from its own thread, which cannot
    // join itself. The join happens outside the mutex because that completion may need it.
    if (earlier.get_id() == std::this_thread::get_id())
      earlier.detach();
    else
      earlier.join();
  }
  // The parameters and completion are copied because the caller's references may be gone once the
  // thread runs. The read end of the pipe passes to signIn, which closes it.
  worker_ = std::thread([this, parameters, completion, cancelRead = pipe[0]] {
    signIn(parameters, cancelRead, completion);
  });
}

void LoopbackSignInLibrary::signIn(const InteractiveTokenParameters& parameters, int cancelRead,
                                   const TokenCompletion& completion) {
  Fd cancel(cancelRead);
  // Every path out of signIn goes through here, so the completion runs once. The write end is
  // retired before the read end closes on return, so a cancel never writes to a pipe without a
  // reader.
  const auto finish = [&](std::optional<TokenResult> result, std::optional<SignInError> error) {
    {
      std::lock_guard lock(mutex_);
      ::close(cancelWrite_);
      cancelWrite_ = -1;
      if (result) account_ = result->account;
    }
    completion(std::move(result), std::move(error));
  };
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero, so the kernel picks a free one, and getsockname reads it back for the
  // redirect URI. Listening begins before the browser opens, so a quick answer finds the port
  // ready.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return finish(std::nullopt, failure("No loopback listener for the sign-in."));
  const auto redirectUri = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port));
  const auto verifier = randomText(32);
  const auto state = randomText(16);
  std::string scope;
  for (const auto& each : parameters.scopes) scope += (scope.empty() ? "" : " ") + each;
  std::vector<zv::Url::QueryItem> query = {{"client_id", application_.clientId},
                                           {"response_type", "code"},
                                           {"redirect_uri", redirectUri},
                                           {"response_mode", "query"},
                                           {"scope", scope},
                                           {"state", state},
                                           {"code_challenge", challengeFor(verifier)},
                                           {"code_challenge_method", "S256"},
                                           {"prompt", "select_account"}};
  for (const auto& item : parameters.extraQueryParameters) query.push_back(item);
  auto authority = application_.authority;
  while (authority.ends_with('/')) authority.pop_back();
  const auto authorize = zv::Url::parse(authority + "/oauth2/v2.0/authorize");
  const auto url = authorize ? authorize->appending(query) : std::nullopt;
  const auto open = options_.openBrowser ? options_.openBrowser : openInDefaultBrowser;
  libraryLog(fmt::format("Sign-in of client {} at {}: listening on {}, opening the browser",
                         application_.clientId, authority, redirectUri));
  if (!url || !open(url->string()))
    return finish(std::nullopt, failure("The browser could not be opened for the sign-in."));

  // Fixed once for the whole sign-in; refused requests do not renew it.
  const auto deadline = Clock::now() + options_.signInTimeout;
  for (;;) {
    const int ready = waitReadable(listener.get(), cancel.get(), deadline);
    if (ready < 0)
      return finish(std::nullopt,
                    SignInError{std::string(SignInError::kDomain), SignInError::kUserCancelled,
                                std::nullopt, "The sign-in was cancelled."});
    if (ready == 0) return finish(std::nullopt, failure("The sign-in was not finished in time."));
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    // A cancel during this read gives no target, so the connection is answered 400 and the next
    // wait on the listener reports the cancellation.
    const auto target = readGetTarget(connection.get(), cancel.get(), options_.requestTimeout);
    const auto items = target ? queryOf(*target) : std::map<std::string, std::string>{};
    const auto stateItem = items.find("state");
    // The state is checked before anything else in the request is believed, errors included. Other
    // requests to the port, such as one for a site icon, get a 400 and the wait goes on.
    if (stateItem == items.end() || stateItem->second != state) {
      log_.error("Refused a request on the sign-in listener that is not the sign-in's answer");
      answer(connection.get(), 400, "Bad Request", "Not a sign-in answer.\n");
      continue;
    }
    if (const auto error = items.find("error"); error != items.end()) {
      libraryLog("The identity provider answered the sign-in with the error " + error->second);
      answer(connection.get(), 200, "OK",
             "The sign-in was not completed. You can close this window.\n");
      const auto description =
          items.contains("error_description") ? items.at("error_description") : error->second;
      return finish(std::nullopt, failure(description, error->second));
    }
    const auto code = items.find("code");
    if (code == items.end() || code->second.empty()) {
      answer(connection.get(), 400, "Bad Request", "Not a sign-in answer.\n");
      continue;
    }
    // The browser is answered before the exchange, so its page does not wait for the token
    // request.
    answer(connection.get(), 200, "OK", "You are signed in. You can close this window.\n");
    libraryLog("The browser brought an authorization code; exchanging it for a token");
    auto token = exchange(code->second, redirectUri, verifier);
    if (!token) return finish(std::nullopt, token.error());
    return finish(std::move(*token), std::nullopt);
  }
}

// Sends the same redirect URI as the authorize request, as OAuth requires, together with the
// verifier behind the challenge.
std::expected<TokenResult, SignInError> LoopbackSignInLibrary::exchange(
    const std::string& code, const std::string& redirectUri, const std::string& verifier) {
  auto authority = application_.authority;
  while (authority.ends_with('/')) authority.pop_back();
  const auto url = zv::Url::parse(authority + "/oauth2/v2.0/token");
  if (!url) return std::unexpected(failure("No token URL for " + authority));
  const zv::HttpSession session(url->host(), zv::ServerTrust::ValidateChainAndHost, options_.http);
  zv::HttpRequest request{
      zv::HttpRequest::Method::Post,
      *url,
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      {},
      {},
      options_.tokenTimeout};
  request.body = fmt::format(
      "client_id={}&grant_type=authorization_code&code={}&redirect_uri={}&code_verifier={}",
      formEncode(application_.clientId), formEncode(code), formEncode(redirectUri),
      formEncode(verifier));
  const auto reply = session.perform(request);
  if (!reply)
    return std::unexpected(failure("The token request failed: " + reply.error().description()));
  libraryLog(fmt::format("The token request was answered {}", reply->statusCode));
  // Parsing without exceptions turns a body that is not JSON into a discarded value; it is no
  // object, so text finds nothing in it.
  const auto body = nlohmann::json::parse(reply->body, nullptr, false);
  const auto text = [&](const char* name) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    const auto found = body.find(name);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // Past this check the body is known to be an object with a string access token, which the
  // lookups below rely on.
  if (reply->statusCode != 200 || !text("access_token"))
    return std::unexpected(
        failure(fmt::format("The token request was answered {}: {}", reply->statusCode,
                            text("error_description").value_or("no access token")),
                text("error")));
  TokenResult result;
  result.accessToken = *text("access_token");
  if (const auto expires = body.find("expires_in"); expires != body.end()) {
    // Accepts 3599 as well as "3599". Any other type leaves -1, and a value outside 0 up to 1e9 is
    // ignored too, so the expiry stays unset and the conversion to whole seconds cannot overflow.
    double seconds = -1;
    if (expires->is_number())
      seconds = expires->get<double>();
    else if (expires->is_string())
      seconds = std::atof(expires->get<std::string>().c_str());
    if (seconds >= 0 && seconds < 1e9)
      result.expiresOn = std::chrono::system_clock::now() +
                         std::chrono::seconds(static_cast<std::int64_t>(seconds));
  }
  // The ID token is preferred for the name; the access token's claims are tried only when it gives
  // none, and the name may still end up empty.
  result.account.username = usernameFrom(text("id_token").value_or(""));
  if (result.account.username.empty()) result.account.username = usernameFrom(result.accessToken);
  return result;
}

}  // namespace trelvan
