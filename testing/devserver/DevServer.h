#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "testing/devserver/DevApprovalStore.h"
#include "testing/devserver/DevCertificateAuthority.h"
#include "testing/devserver/DevClientItemStore.h"
#include "testing/devserver/DevLocalSecurity.h"

namespace devserver {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // the path with its query, as the request line has it
  std::string host;
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const;
};

// One event file received on the "xmlevents" route.
struct ReceivedEvent {
  std::string eventId;  // empty when the document names none
  bool signatureChecked = false;
  bool signatureValid = false;
  bool duplicate = false;  // an event with this id had arrived before
};

// A fault the server plays on requests whose path begins with a prefix.
struct Fault {
  // HoldAnswer handles the request and then holds the answer for the delay, so the client dies
  // or times out after the server has acted on it. CloseConnection handles the request and
  // answers with "Connection: close", so the client's next request needs a new connection.
  enum class Kind { Status, Delay, Stall, Garbage, Drop, Redirect, HoldAnswer, CloseConnection };
  Kind kind = Kind::Status;
  int status = 500;  // for Status, and for Redirect when a 3xx (else 302)
  std::chrono::milliseconds delay{0};
  std::string location;  // for Redirect
  int times = -1;        // how many requests it applies to; -1 for all
  // For Status: the body sent in place of the default message (empty: none at all).
  std::optional<std::string> body;
  // Only requests of this method ("GET", "POST"); empty for every method.
  std::string method;
  // Only requests whose body holds this text, compared without regard to case (an id among
  // those a fetch asks for); empty for every body.
  std::string bodyContains;
};

// How the server answers a registration. By default it lists no policies yet (an empty list),
// sends its own certificate, a shared secret and a URL on another of its host names, the same
// at every registration, so that an agent moves once and then stays where it is.
struct RegistrationAnswer {
  struct Digest {
    std::string itemId;
    std::string hash;
  };
  std::optional<std::vector<Digest>> applicablePolicies = std::vector<Digest>{};
  // In place of the list above: the applicable items of the client item folder at the moment
  // of each registration, as the run script serves them.
  bool policiesFromItemFolder = false;
  bool sendServerCertificate = true;
  // Sent in place of the server's own certificate, for replies a client must not trust.
  std::optional<std::string> serverCertificateText;
  bool sendSharedSecret = true;
  bool sendUrlOverride = true;
  std::string urlOverrideHost = "127.0.0.1";
};

// The management server the agent talks to in tests and in the run script: HTTPS on loopback
// with its own certificate authority, routes registered by the tests, a log of every request
// and faults injected per path. Also controllable over HTTP under "/__devserver/".
class DevServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Options {
    std::filesystem::path dataFolder;
    std::string bindAddress = "127.0.0.1";
    int port = 0;  // 0 picks a free port
    // The certificate presented, issued by the authority under this file stem for these
    // names; tests that need a server whose certificate names another host change both.
    std::string certificateStem = "dev-server";
    std::vector<std::string> certificateNames = DevCertificateAuthority::loopbackNames();
  };

  static std::expected<std::unique_ptr<DevServer>, std::string> start(const Options& options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  void stop();
  int port() const { return port_; }
  std::string baseUrl(const std::string& host = "localhost") const;
  const DevCertificateAuthority& authority() const { return authority_; }
  const std::filesystem::path& dataFolder() const { return dataFolder_; }

  // Routes match the whole path with a regular expression; later registrations win.
  void handle(const std::string& method, const std::string& pathPattern, Handler handler);
  void injectFault(const std::string& pathPrefix, const Fault& fault);
  void clearFaults();
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Event signatures are checked with this certificate (PEM) from now on; without one they
  // are stored unchecked.
  void setAgentCertificate(std::filesystem::path certificate);
  // Every event received, in the order of arrival; the first copy of each id is kept under
  // "events/<id>.evt.xml" in the data folder and every arrival is a line of "events.log".
  std::vector<ReceivedEvent> receivedEvents() const;
  // The client items served on "applicablePolicies", "clientItemDigests" and "clientItems",
  // from the data folder's "clientitems" folder, signed with the key of the certificate the
  // server presents.
  DevClientItemStore& clientItems() { return *clientItems_; }

  // Registration: the instance id and shared secret (Base64 text) are made once per server.
  void setRegistrationAnswer(RegistrationAnswer answer);
  const std::string& instanceId() const { return instanceId_; }
  const std::string& sharedSecret() const { return sharedSecret_; }
  // What the server's console tells an administrator for an agent's offline request code: the
  // response code made with the secret shared at registration; nothing for a code that is not
  // the agent's of the last ten minutes.
  std::optional<std::string> offlineResponseCode(const std::string& agentId,
                                                 const std::string& requestCode) const;
  // The certificate presented, as the Base64 text of its DER bytes.
  const std::string& serverCertificateBase64() const { return serverCertificateBase64_; }
  // Every registration request body received, in order.
  std::vector<nlohmann::json> registrations() const;
  // The answers of "reputations/first": the rating of the first requested hash (Base64) the
  // table holds, as "<securityRating><ratingLevel>N</ratingLevel></securityRating>"; 404 when
  // it holds none. A request whose "Authorization" header is not the token gets 401.
  void setReputations(std::map<std::string, int> ratingByHash, std::string bearerToken);

  // The answer of "discoverableResources" (a JSON array of discovery jobs), to requests whose
  // bearer token the agent certificate (setAgentCertificate) signed; others get 401. Also set by
  // a POST of the array to "/__devserver/discoverableResources".
  void setDiscoverableResources(nlohmann::json jobs);

  // Immediate tasks. "tasks" lists, in the order added, every instance without a final status
  // (2, 3 or 4) among those posted for it; "taskStatus" records each status under its
  // instance. The command items the instances name are served like any client item (samples
  // in testing/clientitems/commands). Also over "/__devserver/tasks": a POST of
  // {"CommandId": "…", "Input": […]} adds an instance and answers {"InstanceId": "…"}; a GET
  // answers every instance with the statuses posted for it.
  //
  // A new instance of a task that runs the command item with this id; its instance id.
  std::string addTask(const std::string& commandId, nlohmann::json input = nlohmann::json::array());
  // An entry listed exactly as given (an instance listed twice, one that does not decode); it
  // leaves the list once its "InstanceId" has a final status.
  void addTaskInstance(nlohmann::json instance);
  // The statuses posted for one instance, in order.
  std::vector<nlohmann::json> taskStatuses(const std::string& instanceId) const;
  // Every task-status body received, in order.
  std::vector<nlohmann::json> taskStatusPosts() const;

  // The approval requests of "approvals", "approvalsQuery", "approvals/<id>" and
  // "approvals/<id>/consumptions"; tests decide them here or over
  // "/__devserver/approvals/<id>" (a body {"Status": 2, "ExpiryTime": "…"}), and list them over
  // "/__devserver/approvals".
  DevApprovalStore& approvals() { return approvals_; }

  // The local security daemon's credentials ("credentials/<ID>", "null" for an id it does not
  // hold), provisioned users' passwords ("lss/v1/passwords/<ID>", "null" likewise) and password
  // changes ("lss/v1/passwordchanges"). A POST of {"UserName": …, "Password": …} to
  // "/__devserver/credentials/<ID>" sets one, encrypted for the agent certificate (409 while
  // there is none).
  DevLocalSecurity& localSecurity() { return *localSecurity_; }

 private:
  DevServer(DevCertificateAuthority authority, std::filesystem::path dataFolder);
  void dispatch(const httplib::Request& request, httplib::Response& response);
  bool playFault(const httplib::Request& request, httplib::Response& response,
                 std::chrono::milliseconds& holdAnswer);
  void installControlRoutes();
  void installEventRoute();
  void receiveEvent(const httplib::Request& request, httplib::Response& response);
  void installClientItemRoutes();
  void installRegistrationRoutes();
  void installApprovalRoutes();
  void installTaskRoutes();
  void installDiscoveryRoute();
  void installLocalSecurityRoutes();
  nlohmann::json pendingTasks() const;
  void answerRegistration(const httplib::Request& request, httplib::Response& response);

  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  DevCertificateAuthority authority_;
  std::filesystem::path dataFolder_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, Fault>> faults_;
  std::vector<RecordedRequest> requests_;
  std::filesystem::path agentCertificate_;
  std::vector<ReceivedEvent> events_;
  std::unordered_set<std::string> eventIds_;
  std::unique_ptr<DevClientItemStore> clientItems_;
  std::string instanceId_;
  std::string sharedSecret_;
  std::string serverCertificateBase64_;
  RegistrationAnswer registrationAnswer_;
  std::vector<nlohmann::json> registrations_;
  std::vector<nlohmann::json> taskInstances_;
  std::map<std::string, std::vector<nlohmann::json>> statusesByInstance_;  // upper-case ids
  std::vector<nlohmann::json> taskStatusPosts_;
  nlohmann::json discoverableResources_ = nlohmann::json::array();
  DevApprovalStore approvals_;
  std::unique_ptr<DevLocalSecurity> localSecurity_;
  std::condition_variable stopping_;
  bool stopped_ = false;
};

}  // namespace devserver
