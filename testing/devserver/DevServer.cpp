/*
 * Runs an HTTPS server that puts every routed request through one dispatcher: it records the
 * request, plays a matching fault if there is one, and otherwise calls the newest route that fits.
 * start() issues the certificates, builds the stores and installs the routes before it binds and
 * starts the listening thread. Tests can add routes, faults and answers while it runs. One mutex
 * guards the shared lists and settings; the dispatcher calls handlers without holding it, so they
 * lock for themselves. stop() wakes delayed answers through stopping_.
 */
#include "testing/devserver/DevServer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/config/util/Uuid.h"
#include "base/security/SecureHash.h"
#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevBearerToken.h"
#include "testing/devserver/DevNamespaces.h"

namespace devserver {
namespace {

constexpr std::size_t kRequestsPerConnection = 100000;

// An unknown name gives Status, so a control request with a kind not listed here still injects a
// fault that answers with a status code.
Fault::Kind kindFromName(const std::string& name) {
  static const std::map<std::string, Fault::Kind> kinds{
      {"status", Fault::Kind::Status},
      {"delay", Fault::Kind::Delay},
      {"stall", Fault::Kind::Stall},
      {"garbage", Fault::Kind::Garbage},
      {"drop", Fault::Kind::Drop},
      {"redirect", Fault::Kind::Redirect},
      {"hold-answer", Fault::Kind::HoldAnswer},
      {"close-connection", Fault::Kind::CloseConnection}};
  auto found = kinds.find(name);
  return found == kinds.end() ? Fault::Kind::Status : found->second;
}

// Goes through unsigned char because tolower is undefined for negative values. An empty part
// counts as not found, as the search then returns an empty range; playFault therefore tests for an
// empty filter first.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
  const auto lower = [](unsigned char c) { return std::tolower(c); };
  return !std::ranges::search(text, part, {}, lower, lower).empty();
}

// Takes the first EventId element, with or without a namespace prefix, and gives an empty string
// when there is none. The capture allows just hex digits and hyphens, which receiveEvent relies on
// when it uses the id as a file name.
std::string eventIdOf(const std::string& document) {
  static const std::regex eventId(R"(<(?:\w+:)?EventId>\s*([0-9A-Fa-f-]{36})\s*</)");
  std::smatch match;
  return std::regex_search(document, match, eventId) ? match[1].str() : std::string();
}

// A command that could not be run counts the same as one that reports a bad signature: false.
bool signatureVerifies(const std::filesystem::path& certificate,
                       const std::filesystem::path& document) {
  auto result = platform::runCommand(
      {"xmlsec1", "--verify", "--pubkey-cert-pem", certificate.string(), document.string()});
  return result && result->exitedWith(0);
}

// Upper case, so that an instance id made here equals the key under which its statuses are later
// stored.
std::string randomUuid() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  std::getline(in, text);
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

// The extra byte is for the NUL that EVP_EncodeBlock appends; the resize drops it. The 32 random
// bytes of the shared secret become 44 characters.
std::string base64(const std::vector<unsigned char>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::vector<unsigned char> randomBytes(size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw std::runtime_error("no random");
  return bytes;
}

// A PEM certificate's body is already the Base64 text of its DER bytes.
std::string pemBody(const std::filesystem::path& pem) {
  std::ifstream in(pem);
  std::string line;
  std::string body;
  bool inside = false;
  while (std::getline(in, line)) {
    // Text ahead of the certificate is skipped, and so is the END line of another block before it.
    // Reading stops at the first certificate's end, so a file with a chain gives only its first
    // certificate.
    if (line.starts_with("-----BEGIN CERTIFICATE")) {
      inside = true;
    } else if (line.starts_with("-----END")) {
      if (inside) break;
    } else if (inside) {
      body += line;
    }
  }
  return body;
}

}  // namespace

// Header names ignore case in HTTP. The first match wins, and a missing header looks the same as
// an empty one.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

DevServer::DevServer(DevCertificateAuthority authority, std::filesystem::path dataFolder)
    : authority_(std::move(authority)), dataFolder_(std::move(dataFolder)) {}

// Each early return destroys the half-built server. That works because stop(), called by the
// destructor, tests for a missing server_ and for a thread that was never started.
std::expected<std::unique_ptr<DevServer>, std::string> DevServer::start(const Options& options) {
  auto authority = DevCertificateAuthority::openOrCreate(options.dataFolder / "pki");
  if (!authority) return std::unexpected(authority.error());
  auto issued = authority->issue(options.certificateStem, options.certificateNames);
  if (!issued) return std::unexpected(issued.error());

  std::unique_ptr<DevServer> server(new DevServer(*authority, options.dataFolder));
  server->instanceId_ = randomUuid();
  server->sharedSecret_ = base64(randomBytes(32));
  server->serverCertificateBase64_ = pemBody(issued->certificate);
  server->server_ =
      std::make_unique<httplib::SSLServer>(issued->certificate.c_str(), issued->privateKey.c_str());
  if (!server->server_->is_valid()) return std::unexpected("cannot load the server certificate");
  // Clients keep their connection for a whole run of requests, as a production server lets
  // them, and small answers leave at once instead of waiting for a delayed acknowledgement.
  server->server_->set_keep_alive_max_count(kRequestsPerConnection);
  server->server_->set_tcp_nodelay(true);
  // The handlers and the thread keep a plain pointer. It stays good when the unique_ptr moves to
  // the caller, since the object itself does not move, and the destructor joins the thread before
  // the object goes away.
  auto* raw = server.get();
  const auto dispatch = [raw](const httplib::Request& request, httplib::Response& response) {
    raw->dispatch(request, response);
  };
  // The library's own routing is reduced to a catch-all per method, so requests for unknown paths
  // reach dispatch too, where they are recorded and get their 404.
  server->server_->Get(".*", dispatch);
  server->server_->Post(".*", dispatch);
  server->server_->Put(".*", dispatch);
  server->server_->Delete(".*", dispatch);
  server->server_->Patch(".*", dispatch);
  server->installControlRoutes();
  server->installEventRoute();
  // A second key from the same authority, different from the one that signs ordinary items; the
  // store uses it for items in the "foreign" form.
  auto foreign = authority->issue("foreign-signer", {"DNS:foreign-signer.invalid"});
  if (!foreign) return std::unexpected(foreign.error());
  // Items are signed with the key of the certificate the server presents over TLS, the same one a
  // registration answer sends as text. The store must exist before the listening thread starts, as
  // its routes use the pointer unchecked.
  server->clientItems_ = std::make_unique<DevClientItemStore>(
      options.dataFolder / "clientitems", options.dataFolder / "signing", *issued, *foreign);
  server->installClientItemRoutes();
  server->installRegistrationRoutes();
  server->installApprovalRoutes();
  server->installTaskRoutes();
  server->installDiscoveryRoute();
  // Given the server's private key, it can open passwords that a client encrypted for the server's
  // certificate.
  server->localSecurity_ = std::make_unique<DevLocalSecurity>(issued->privateKey);
  server->installLocalSecurityRoutes();

  // Port 0 lets the system choose a free one, and the result is kept so that baseUrl can name it.
  // Both ways of binding report failure as a value that is not positive.
  server->port_ =
      options.port == 0
          ? server->server_->bind_to_any_port(options.bindAddress)
          : (server->server_->bind_to_port(options.bindAddress, options.port) ? options.port : -1);
  if (server->port_ <= 0) return std::unexpected("cannot bind the development server");
  server->thread_ = std::thread([raw] { raw->server_->listen_after_bind(); });
  // The socket is bound already, so early clients queue; wait briefly for the loop anyway.
  for (int i = 0; i < 1000 && !server->server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server;
}

DevServer::~DevServer() { stop(); }

// Only the first call does the work. The flag is set under the mutex so that a waiting fault
// cannot miss it between its test and its sleep. The lock must be released before the join:
// handlers still running need it, and the join would otherwise wait for them forever.
void DevServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string DevServer::baseUrl(const std::string& host) const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port_);
}

// The pattern must match the whole path. As dispatch searches from the end of the list, a route
// added later replaces an earlier one for the same requests, which lets a test override a built-in
// answer.
void DevServer::handle(const std::string& method, const std::string& pathPattern, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back({method, std::regex(pathPattern), std::move(handler)});
}

void DevServer::injectFault(const std::string& pathPrefix, const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_.emplace_back(pathPrefix, fault);
}

void DevServer::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<RecordedRequest> DevServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void DevServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// True means the response is complete and no handler may run. False means the request goes on to
// its handler, either because no fault matched or because the fault only changes the timing or the
// connection.
bool DevServer::playFault(const httplib::Request& request, httplib::Response& response,
                          std::chrono::milliseconds& holdAnswer) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    // Faults are tried in the order they were injected and the first match is used. A negative
    // count never runs out; a count of 2 serves two matching requests, then stays in the list at 0
    // and is passed over. Requests that fail the method or body filter do not use up a count.
    for (auto& [prefix, candidate] : faults_) {
      if (!request.path.starts_with(prefix) || candidate.times == 0) continue;
      if (!candidate.method.empty() && candidate.method != request.method) continue;
      if (!candidate.bodyContains.empty() &&
          !containsIgnoringCase(request.body, candidate.bodyContains))
        continue;
      if (candidate.times > 0) --candidate.times;
      // Copied, because the wait below gives up the lock and clearFaults may empty the list
      // meanwhile.
      fault = candidate;
      break;
    }
  }
  if (!fault) return false;
  switch (fault->kind) {
    case Fault::Kind::Status:
      response.status = fault->status;
      // No body set gives the standard message, an empty one sends no content at all, and other
      // text is sent as it is.
      if (!fault->body)
        response.set_content("{\"Message\":\"injected failure\"}", "application/json");
      else if (!fault->body->empty())
        response.set_content(*fault->body, "application/json");
      return true;
    case Fault::Kind::Delay: {
      // Waiting on the condition releases the mutex, so other requests are served meanwhile, and
      // stop() ends the wait early.
      std::unique_lock lock(mutex_);
      stopping_.wait_for(lock, fault->delay, [this] { return stopped_; });
      return false;  // then answer normally
    }
    case Fault::Kind::Stall: {
      std::unique_lock lock(mutex_);
      // Long enough to outlast an ordinary client timeout; 503 is sent only if the wait ends by
      // itself or by stop().
      stopping_.wait_for(lock, std::chrono::minutes(10), [this] { return stopped_; });
      response.status = 503;
      return true;
    }
    case Fault::Kind::Garbage:
      response.status = 200;
      response.set_content("\x01\x02 this is not what you asked for {", "application/json");
      return true;
    case Fault::Kind::Drop:
      // Promise a body and abort while sending it: the client sees the connection close.
      response.set_content_provider(1024, "application/json",
                                    [](size_t, size_t, httplib::DataSink&) { return false; });
      return true;
    // The wait is left to dispatch, after the handler has run. Unlike with Delay, the request has
    // already taken effect while the client is still waiting for its answer.
    case Fault::Kind::HoldAnswer:
      holdAnswer = fault->delay;
      return false;
    case Fault::Kind::CloseConnection:
      response.set_header("Connection", "close");
      return false;
    case Fault::Kind::Redirect:
      // A status outside 300 to 399 falls back to 302, so the control route's default of 500 still
      // gives a redirect, while 307 is kept.
      response.status = fault->status >= 300 && fault->status < 400 ? fault->status : 302;
      response.set_header("Location", fault->location);
      return true;
  }
  return false;
}

// The request is recorded before anything can answer it, so tests also see those that end in a
// fault or a 404.
void DevServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record{request.method,
                         request.path,
                         request.target,
                         request.get_header_value("Host"),
                         {request.headers.begin(), request.headers.end()},
                         request.body};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(record);
    // Written while the lock is held, so lines of parallel requests do not mix.
    std::ofstream(dataFolder_ / "requests.log", std::ios::app)
        << request.method << " " << request.target << " host=" << record.host
        << " bytes=" << request.body.size() << "\n";
  }
  std::chrono::milliseconds holdAnswer{0};
  if (playFault(request, response, holdAnswer)) return;

  // The handler is copied out and called without the lock. Handlers lock mutex_ themselves, often
  // through methods such as injectFault or addTask, and a slow one must not hold up other
  // requests.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
      if (route->method == request.method && std::regex_match(request.path, route->pattern)) {
        handler = route->handler;
        break;
      }
    }
  }
  if (!handler) {
    response.status = 404;
    return;
  }
  handler(request, response);
  if (holdAnswer.count() > 0) {
    std::unique_lock lock(mutex_);
    stopping_.wait_for(lock, holdAnswer, [this] { return stopped_; });
  }
}

void DevServer::installControlRoutes() {
  // Control requests pass through dispatch like others: they are recorded, and a fault on the
  // prefix "/" applies to them as well. A narrower prefix such as "/Agent" leaves them reachable.
  handle("POST", "/__devserver/faults",
         [this](const httplib::Request& request, httplib::Response& response) {
           auto body = nlohmann::json::parse(request.body, nullptr, false);
           if (!body.is_object() || !body.contains("path")) {
             response.status = 400;
             return;
           }
           Fault fault;
           // With only "path" given, the fault answers 500 to every request under that prefix
           // until the faults are cleared.
           fault.kind = kindFromName(body.value("kind", "status"));
           fault.status = body.value("status", 500);
           fault.delay = std::chrono::milliseconds(body.value("delayMs", 0));
           fault.location = body.value("location", "");
           fault.times = body.value("times", -1);
           // Left unset unless the request has a text, so that playFault can tell "no body asked
           // for" from an empty one.
           if (body.contains("body") && body["body"].is_string())
             fault.body = body["body"].get<std::string>();
           fault.method = body.value("method", "");
           fault.bodyContains = body.value("bodyContains", "");
           injectFault(body["path"].get<std::string>(), fault);
           response.status = 204;
         });
  handle("DELETE", "/__devserver/faults",
         [this](const httplib::Request&, httplib::Response& response) {
           clearFaults();
           response.status = 204;
         });
  handle("GET", "/__devserver/requests",
         [this](const httplib::Request&, httplib::Response& response) {
           auto list = nlohmann::json::array();
           // Works on a copy of the list, which already contains this very request. Bodies are
           // reported by size only.
           for (const auto& record : requests())
             list.push_back({{"method", record.method},
                             {"path", record.path},
                             {"target", record.target},
                             {"host", record.host},
                             {"bytes", record.body.size()}});
           response.set_content(list.dump(), "application/json");
         });
}

// Until a certificate is set, events are accepted unchecked, discovery answers 401 and the
// credentials control route answers 409.
void DevServer::setAgentCertificate(std::filesystem::path certificate) {
  std::lock_guard lock(mutex_);
  agentCertificate_ = std::move(certificate);
}

std::vector<ReceivedEvent> DevServer::receivedEvents() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void DevServer::installEventRoute() {
  handle("POST", "/Agent/v1/xmlevents",
         [this](const httplib::Request& request, httplib::Response& response) {
           receiveEvent(request, response);
         });
}

void DevServer::receiveEvent(const httplib::Request& request, httplib::Response& response) {
  static std::atomic<unsigned> sequence{0};
  const auto folder = dataFolder_ / "events";
  std::filesystem::create_directories(folder);
  // The verifying tool reads a file, so the body is stored first. The counter gives parallel posts
  // separate names, as the event id may be missing or repeated.
  const auto incoming = folder / (".incoming-" + std::to_string(sequence++));
  std::ofstream(incoming, std::ios::binary) << request.body;

  ReceivedEvent event{.eventId = eventIdOf(request.body)};
  std::filesystem::path certificate;
  {
    // Only the path is read under the lock; the verification starts a process and would otherwise
    // block every other request.
    std::lock_guard lock(mutex_);
    certificate = agentCertificate_;
  }
  if (!certificate.empty()) {
    event.signatureChecked = true;
    event.signatureValid = signatureVerifies(certificate, incoming);
  }

  // Held to the end, so that of two posts with the same id exactly one counts as new and keeps the
  // file.
  std::lock_guard lock(mutex_);
  // insert reports false when the id was there already. Events without an id are never called
  // duplicates.
  event.duplicate = !event.eventId.empty() && !eventIds_.insert(event.eventId).second;
  events_.push_back(event);
  std::ofstream(dataFolder_ / "events.log", std::ios::app)
      << (event.eventId.empty() ? "(no event id)" : event.eventId) << " signature="
      << (!event.signatureChecked ? "unchecked"
          : event.signatureValid  ? "valid"
                                  : "INVALID")
      << (event.duplicate ? " duplicate" : "") << "\n";
  std::error_code ignored;
  // Only the first document of an id is kept, under that id; the others are removed. A failing
  // file operation does not change the answer.
  if (event.duplicate || event.eventId.empty())
    std::filesystem::remove(incoming, ignored);
  else
    std::filesystem::rename(incoming, folder / (event.eventId + ".evt.xml"), ignored);

  // An event whose signature was not checked is accepted, and a duplicate is judged like a first
  // delivery, so a client that sends again gets the same kind of answer.
  if (event.eventId.empty() || (event.signatureChecked && !event.signatureValid)) {
    response.status = 400;
    response.set_content(R"({"Message":"the event is not a signed event"})", "application/json");
    return;
  }
  response.status = 200;
}

void DevServer::installClientItemRoutes() {
  const auto json = [](httplib::Response& response, const nlohmann::json& body) {
    response.set_content(body.dump(), "application/json");
  };
  handle("GET", "/Agent/v1/applicablePolicies",
         [this, json](const httplib::Request&, httplib::Response& response) {
           json(response, clientItems_->applicablePolicies());
         });
  handle("GET", "/Agent/v1/clientItemDigests",
         [this, json](const httplib::Request& request, httplib::Response& response) {
           std::int64_t modifiedAfter = 0;
           // A missing parameter arrives as an empty string, which stoll refuses with an
           // exception, as it does a number too large; both become 400.
           try {
             modifiedAfter = std::stoll(request.get_param_value("modifiedAfter"));
           } catch (const std::exception&) {
             response.status = 400;
             return;
           }
           json(response, clientItems_->clientItemDigests(modifiedAfter));
         });
  handle("POST", "/Agent/v1/clientItems",
         [this, json](const httplib::Request& request, httplib::Response& response) {
           // The store judges the ids, and its error text becomes the body of the 400.
           auto items =
               clientItems_->clientItems(nlohmann::json::parse(request.body, nullptr, false));
           if (!items) {
             response.status = 400;
             response.set_content(items.error(), "text/plain");
             return;
           }
           json(response, *items);
         });
}

}  // namespace devserver

namespace devserver {

void DevServer::setRegistrationAnswer(RegistrationAnswer answer) {
  std::lock_guard lock(mutex_);
  registrationAnswer_ = std::move(answer);
}

std::vector<nlohmann::json> DevServer::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

// Each call adds a new route that hides the one before, so the latest ratings and token apply. The
// handler owns its copies and needs no lock. The token is compared with the whole header value, so
// it must include the scheme.
void DevServer::setReputations(std::map<std::string, int> ratingByHash, std::string bearerToken) {
  handle("POST", "/Agent/v1/reputations/first",
         [ratings = std::move(ratingByHash), token = std::move(bearerToken)](
             const httplib::Request& request, httplib::Response& response) {
           if (request.get_header_value("Authorization") != token) {
             response.status = 401;
             return;
           }
           const auto body = nlohmann::json::parse(request.body, nullptr, false);
           if (body.is_object() && body.contains("RequestHashes") &&
               body["RequestHashes"].is_array()) {
             // The first hash in the request's order that has a rating decides the answer, and
             // later ones are not looked at. If none has one, the loop falls through to the 404.
             for (const auto& hash : body["RequestHashes"]) {
               const auto text = hash.value("ResourceHashBase64", std::string());
               if (const auto found = ratings.find(text); found != ratings.end()) {
                 response.set_content("<securityRating><ratingLevel>" +
                                          std::to_string(found->second) +
                                          "</ratingLevel></securityRating>",
                                      "application/xml");
                 return;
               }
             }
           }
           response.status = 404;
         });
}

void DevServer::installRegistrationRoutes() {
  handle("POST", "/Agent/v1/registrations",
         [this](const httplib::Request& request, httplib::Response& response) {
           answerRegistration(request, response);
         });
}

void DevServer::answerRegistration(const httplib::Request& request, httplib::Response& response) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("ResourceId")) {
    response.status = 400;
    response.set_content(R"({"Message":"not a registration"})", "application/json");
    return;
  }
  // Held for the whole reply, so that the registration count and the answer settings belong
  // together.
  std::lock_guard lock(mutex_);
  registrations_.push_back(body);
  // Keeps the keys in the order they are set here, where nlohmann::json would sort them by name.
  nlohmann::ordered_json reply;
  reply["$type"] = agentNamespace(":PlatformRegistration");
  reply["InstanceId"] = instanceId_;
  // The new body is already in the list: the first registration sees 1 and answers false, the
  // second sees 2 and answers true. The ResourceId plays no part in this.
  reply["WasRegistered"] = registrations_.size() > 1;
  const auto& answer = registrationAnswer_;
  // The item folder takes precedence over a list set by the test. An empty list is sent as an
  // empty array, whereas with neither source the key is missing from the reply.
  if (answer.policiesFromItemFolder) {
    reply["ApplicablePolicies"] = clientItems_->applicablePolicies();
  } else if (answer.applicablePolicies) {
    reply["ApplicablePolicies"] = nlohmann::ordered_json::array();
    for (const auto& digest : *answer.applicablePolicies) {
      reply["ApplicablePolicies"].push_back(
          {{"$type", agentNamespace("ClientItems/:ClientItemDigest")},
           {"ItemId", digest.itemId},
           {"Hash", digest.hash}});
    }
  }
  // The braces make a JSON array with one string: the text the test set, or else the server's real
  // certificate.
  if (answer.sendServerCertificate)
    reply["ServerCertificates"] = {answer.serverCertificateText.value_or(serverCertificateBase64_)};
  if (answer.sendSharedSecret) reply["SharedSecret"] = sharedSecret_;
  reply["ServerVersion"] = "devserver";
  // Names another host but this server's own port, so the client must be able to reach the server
  // under that host.
  if (answer.sendUrlOverride)
    reply["ServerUrlToUseAfterRegistration"] = baseUrl(answer.urlOverrideHost);
  response.set_content(reply.dump(), "application/json");
}

}  // namespace devserver

namespace devserver {

void DevServer::installApprovalRoutes() {
  const auto json = [](httplib::Response& response, const nlohmann::ordered_json& body) {
    response.set_content(body.dump(), "application/json");
  };
  handle("POST", "/Agent/v1/approvals",
         [this, json](const httplib::Request& request, httplib::Response& response) {
           const auto made = approvals_.create(nlohmann::json::parse(request.body, nullptr, false));
           if (!made) {
             response.status = 400;
             response.set_content(R"({"Message":"not an approval request"})", "application/json");
             return;
           }
           json(response, *made);
         });
  handle("POST", "/Agent/v1/approvalsQuery",
         [this, json](const httplib::Request& request, httplib::Response& response) {
           const auto found = approvals_.query(nlohmann::json::parse(request.body, nullptr, false));
           // A query without a result is no error and gets 204 with no body, while the lookup by
           // id below answers 404.
           if (!found) {
             response.status = 204;
             return;
           }
           json(response, *found);
         });
  handle("GET", "/Agent/v1/approvals/([^/]+)",
         [this, json](const httplib::Request& request, httplib::Response& response) {
           // dispatch does not pass its captures on, so the id is cut from the path; the pattern
           // ensures that it is the last segment.
           const auto found = approvals_.find(request.path.substr(request.path.rfind('/') + 1));
           if (!found) {
             response.status = 404;
             response.set_content(R"({"Message":"no such approval"})", "application/json");
             return;
           }
           json(response, *found);
         });
  handle("POST", "/Agent/v1/approvals/([^/]+)/consumptions",
         [this](const httplib::Request& request, httplib::Response& response) {
           // Here the id stands in the middle, so the pattern is matched again to capture it. The
           // match cannot fail, because dispatch chose this handler with the same pattern.
           static const std::regex route("/Agent/v1/approvals/([^/]+)/consumptions");
           std::smatch match;
           std::regex_match(request.path, match, route);
           // consume() supplies the HTTP status itself.
           response.status = approvals_.consume(match[1].str());
         });
  // What the server's administrator sees: every approval request, oldest first.
  handle("GET", "/__devserver/approvals",
         [this, json](const httplib::Request&, httplib::Response& response) {
           json(response, nlohmann::ordered_json(approvals_.all()));
         });
  handle("POST", "/__devserver/approvals/([^/]+)",
         [this](const httplib::Request& request, httplib::Response& response) {
           const auto body = nlohmann::json::parse(request.body, nullptr, false);
           if (!body.is_object() || !body.contains("Status") || !body["Status"].is_number()) {
             response.status = 400;
             return;
           }
           std::optional<std::string> expiry;
           // An expiry that is missing or not a string is passed on as none and does not fail the
           // request.
           if (body.contains("ExpiryTime") && body["ExpiryTime"].is_string())
             expiry = body["ExpiryTime"].get<std::string>();
           const auto id = request.path.substr(request.path.rfind('/') + 1);
           response.status = approvals_.decide(id, body["Status"].get<int>(), expiry) ? 204 : 404;
         });
}

}  // namespace devserver

namespace devserver {
namespace {

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

// Upper-casing both task instances and statuses lets them meet whatever case the client sends
// back. An entry without a text id gives the empty string, so such statuses are gathered under
// that key.
std::string instanceIdOf(const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("InstanceId") || !entry["InstanceId"].is_string())
    return {};
  return upperCase(entry["InstanceId"].get<std::string>());
}

// An entry that is no object or has no InstanceState counts as 0, which is not final, and so
// leaves its task pending.
bool isFinal(const nlohmann::json& status) {
  const auto state = status.is_object() ? status.value("InstanceState", 0) : 0;
  return state == 2 || state == 3 || state == 4;
}

}  // namespace

// Returns the id under which taskStatuses() later finds the reports. The lock is taken in
// addTaskInstance, so the caller must not hold it.
std::string DevServer::addTask(const std::string& commandId, nlohmann::json input) {
  const auto instanceId = randomUuid();
  addTaskInstance({{"$type", agentNamespace(":PendingTaskExecutionInstance")},
                   {"InstanceId", instanceId},
                   {"CommandId", upperCase(commandId)},
                   {"TaskId", randomUuid()},
                   {"Input", std::move(input)}});
  return instanceId;
}

void DevServer::addTaskInstance(nlohmann::json instance) {
  std::lock_guard lock(mutex_);
  taskInstances_.push_back(std::move(instance));
}

std::vector<nlohmann::json> DevServer::taskStatuses(const std::string& instanceId) const {
  std::lock_guard lock(mutex_);
  const auto found = statusesByInstance_.find(upperCase(instanceId));
  return found == statusesByInstance_.end() ? std::vector<nlohmann::json>{} : found->second;
}

std::vector<nlohmann::json> DevServer::taskStatusPosts() const {
  std::lock_guard lock(mutex_);
  return taskStatusPosts_;
}

// Takes no lock, so the caller must hold mutex_. A task is listed at every request, even if it was
// fetched before, until one of its statuses is final. States 1 and then 2 remove it, and a later 1
// does not bring it back.
nlohmann::json DevServer::pendingTasks() const {
  auto listed = nlohmann::json::array();
  for (const auto& instance : taskInstances_) {
    const auto found = statusesByInstance_.find(instanceIdOf(instance));
    if (found != statusesByInstance_.end() && std::ranges::any_of(found->second, isFinal)) continue;
    listed.push_back(instance);
  }
  return listed;
}

void DevServer::setDiscoverableResources(nlohmann::json jobs) {
  std::lock_guard lock(mutex_);
  discoverableResources_ = std::move(jobs);
}

void DevServer::installDiscoveryRoute() {
  handle("GET", "/Agent/v1/discoverableResources",
         [this](const httplib::Request& request, httplib::Response& response) {
           std::lock_guard lock(mutex_);
           // With no agent certificate there is nothing to check a token against, so every request
           // is refused.
           if (agentCertificate_.empty() ||
               !bearerTokenSignedBy(request.get_header_value("Authorization"), agentCertificate_)) {
             response.status = 401;
             return;
           }
           response.set_content(discoverableResources_.dump(), "application/json");
         });
  handle("POST", "/__devserver/discoverableResources",
         [this](const httplib::Request& request, httplib::Response& response) {
           auto jobs = nlohmann::json::parse(request.body, nullptr, false);
           if (!jobs.is_array()) {
             response.status = 400;
             return;
           }
           // Called without the lock, which the setter takes itself.
           setDiscoverableResources(std::move(jobs));
           response.status = 204;
         });
}

void DevServer::installTaskRoutes() {
  handle("GET", "/Agent/v1/tasks", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    response.set_content(pendingTasks().dump(), "application/json");
  });
  handle("POST", "/Agent/v1/taskStatus",
         [this](const httplib::Request& request, httplib::Response& response) {
           auto body = nlohmann::json::parse(request.body, nullptr, false);
           if (!body.is_array()) {
             response.status = 400;
             return;
           }
           std::lock_guard lock(mutex_);
           // Each status joins the history of its own instance, in the order of arrival, which is
           // what pendingTasks looks through.
           for (const auto& status : body)
             statusesByInstance_[instanceIdOf(status)].push_back(status);
           // Moved only after the loop has copied the entries. The whole posts are kept as well,
           // because the lists by instance no longer show which statuses came together.
           taskStatusPosts_.push_back(std::move(body));
           response.status = 204;
         });
  handle(
      "POST", "/__devserver/tasks",
      [this](const httplib::Request& request, httplib::Response& response) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("CommandId") || !body["CommandId"].is_string()) {
          response.status = 400;
          return;
        }
        // Without "Input" the task gets an empty array, so the key is present in either case.
        const auto input = body.value("Input", nlohmann::json::array());
        const auto instanceId = addTask(body["CommandId"].get<std::string>(), input);
        response.set_content(nlohmann::json{{"InstanceId", instanceId}}.dump(), "application/json");
      });
  handle("GET", "/__devserver/tasks", [this](const httplib::Request&, httplib::Response& response) {
    // Unlike the agent's own list, this one also shows finished tasks, each with all its statuses.
    std::lock_guard lock(mutex_);
    auto list = nlohmann::json::array();
    for (const auto& instance : taskInstances_) {
      const auto found = statusesByInstance_.find(instanceIdOf(instance));
      list.push_back(
          {{"instance", instance},
           {"statuses", found == statusesByInstance_.end() ? nlohmann::json::array()
                                                           : nlohmann::json(found->second)}});
    }
    // Indented: the run script shows it as it is.
    response.set_content(list.dump(2) + "\n", "application/json");
  });
}

}  // namespace devserver

namespace devserver {

void DevServer::installLocalSecurityRoutes() {
  handle("GET", "/Agent/v1/credentials/([^/]+)",
         [this](const httplib::Request& request, httplib::Response& response) {
           const auto id = request.path.substr(request.path.rfind('/') + 1);
           const auto credential = localSecurity_->credential(id);
           // An unknown id is answered with the JSON value null and status 200, not with 404.
           response.set_content(credential ? credential->dump() : "null", "application/json");
         });
  // For the run script: the credential from a user name and a password in the clear, which the
  // server encrypts for the agent certificate it checks events with.
  handle("POST", "/__devserver/credentials/([^/]+)",
         [this](const httplib::Request& request, httplib::Response& response) {
           const auto body = nlohmann::json::parse(request.body, nullptr, false);
           if (!body.is_object() || !body.contains("UserName") || !body["UserName"].is_string() ||
               !body.contains("Password") || !body["Password"].is_string()) {
             response.status = 400;
             return;
           }
           std::filesystem::path certificate;
           {
             // Copied so that the lock is not held while the password is encrypted.
             std::lock_guard lock(mutex_);
             certificate = agentCertificate_;
           }
           const auto encrypted =
               DevLocalSecurity::encryptFor(certificate, body["Password"].get<std::string>());
           // Without a certificate the path is empty and cannot be opened, so encryptFor gives
           // nothing and no credential is stored.
           if (!encrypted) {
             response.status = 409;
             response.set_content(R"({"Message":"no agent certificate to encrypt for"})",
                                  "application/json");
             return;
           }
           localSecurity_->setCredential(request.path.substr(request.path.rfind('/') + 1),
                                         body["UserName"].get<std::string>(), *encrypted);
           response.status = 204;
         });
  handle("GET", "/Agent/lss/v1/passwords/([^/]+)",
         [this](const httplib::Request& request, httplib::Response& response) {
           const auto id = request.path.substr(request.path.rfind('/') + 1);
           const auto password = localSecurity_->password(id);
           // The stored text is wrapped as a JSON string with its quotes; an unknown id gives
           // null, as with credentials.
           response.set_content(password ? nlohmann::json(*password).dump() : "null",
                                "application/json");
         });
  handle("POST", "/Agent/lss/v1/passwordchanges",
         [this](const httplib::Request& request, httplib::Response& response) {
           const auto changeId = localSecurity_->addPasswordChange(request.body);
           if (!changeId) {
             response.status = 400;
             response.set_content(R"({"Message":"not a password change request"})",
                                  "application/json");
             return;
           }
           response.set_content(nlohmann::json(*changeId).dump(), "application/json");
         });
}

// Works out the code for an agent that cannot reach the server, from the shared secret that
// registration hands out. The secret goes in as its Base64 text, not decoded. It is set once in
// start() before requests are served, so it is read without the lock. An agent id that does not
// parse or a request code that verifyCode refuses gives nothing.
std::optional<std::string> DevServer::offlineResponseCode(const std::string& agentId,
                                                          const std::string& requestCode) const {
  constexpr int kResponseCodeLength = 12;
  const auto agent = zv::Uuid::parse(agentId);
  if (!agent) return std::nullopt;
  const auto code =
      zv::SecureHash::verifyCode(sharedSecret_, *agent, requestCode, kResponseCodeLength);
  if (!code) return std::nullopt;
  return *code;
}

}  // namespace devserver
