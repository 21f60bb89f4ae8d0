/*
 * Drives HttpSession over real connections to loopback development servers and checks both ends:
 * the response or error the caller gets, and the requests the server recorded. A test scripts the
 * server with handlers and injected faults, builds a session with the limits it is about and
 * performs a request. Loops over cases share one server, so those that count requests clear the
 * record before each case; otherwise the counts would add up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/server/transport/HttpSession.h"
#include "base/server/transport/SessionManager.h"
#include "base/server/transport/tests/ServerTestFixture.h"

using namespace zv;
using devserver::Fault;
using Kind = HttpClientError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// Sent by request() with each exchange and compared at the far end of a redirect to show that the
// header was carried along.
const std::string kToken = "Bearer test-token";

// Adds two routes at the path the redirects lead to. GET answers with fixed JSON and POST echoes
// its body, so the reply alone tells which method arrived and whether the body came with it.
class HttpSessionTest : public transport_tests::ServerTestFixture {
 protected:
  // The base set-up has to run first, because it creates the server on which the routes are
  // registered.
  void SetUp() override {
    ServerTestFixture::SetUp();
    server->handle("GET", "/Agent/v1/new", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"at":"new"})", "application/json");
    });
    server->handle("POST", "/Agent/v1/new", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.body, "application/json");
    });
  }

  static HttpSession sessionFor(HttpSessionSettings settings = {}) {
    return HttpSession("localhost", ServerTrust::ValidateChainAndHost, std::move(settings));
  }

  // Addresses the main server unless a target is given. The parsed URL is dereferenced at once, so
  // path must form a valid URL when appended to the base URL.
  HttpRequest request(HttpRequest::Method method, const std::string& path,
                      const std::string& body = "", const devserver::DevServer* target = nullptr) {
    const auto& to = target ? *target : *server;
    return HttpRequest{.method = method,
                       .url = *Url::parse(to.baseUrl() + path),
                       .headers = {{"Authorization", kToken}, {"Content-Type", "application/json"}},
                       .body = body};
  }
};

}  // namespace

TEST_F(HttpSessionTest, DefaultLimitsAreAMinuteToConnectAMinuteWithoutProgressAndAWeek) {
  const HttpSessionSettings defaults;
  EXPECT_EQ(defaults.connectTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.stallTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.totalTimeout, std::chrono::hours(24 * 7));
  EXPECT_EQ(defaults.trustBundle, "/etc/ssl/certs/ca-certificates.crt");
}

TEST_F(HttpSessionTest, RedirectsWithinTheOriginAreFollowedWithTheTokenAndTheMethod) {
  struct Case {
    int status;
    HttpRequest::Method method;
    std::string expectedMethod;
    std::string expectedBody;
  };
  // GET rows expect the fixed JSON. POST rows expect "[1]" back from the echo route, which can
  // only happen if the body was sent a second time after the redirect.
  for (const auto& [status, method, expectedMethod, expectedBody] :
       std::vector<Case>{{301, HttpRequest::Method::Get, "GET", R"({"at":"new"})"},
                         {302, HttpRequest::Method::Get, "GET", R"({"at":"new"})"},
                         {303, HttpRequest::Method::Get, "GET", R"({"at":"new"})"},
                         {307, HttpRequest::Method::Post, "POST", "[1]"},
                         {308, HttpRequest::Method::Post, "POST", "[1]"}}) {
    server->clearFaults();
    server->clearRequests();
    server->injectFault(
        "/Agent/v1/old",
        {.kind = Fault::Kind::Redirect, .status = status, .location = "/Agent/v1/new"});
    auto response = sessionFor().perform(request(method, "/Agent/v1/old", "[1]"));
    ASSERT_TRUE(response) << status << ": " << response.error().description();
    EXPECT_EQ(response->statusCode, 200) << status;
    EXPECT_EQ(response->body, expectedBody) << status;
    const auto requests = server->requests();
    // One request met the redirect and one followed it. This has to be an ASSERT, since the next
    // lines index the second entry.
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1].method, expectedMethod) << status;
    EXPECT_EQ(requests[1].header("Authorization"), kToken) << status;
  }
}

// Followed as a GET, the post would be lost while its caller saw a success.
TEST_F(HttpSessionTest, APostIsNeverTurnedIntoAGet) {
  // These are the statuses on which HTTP clients commonly switch a POST to a GET.
  for (const int status : {301, 302, 303}) {
    server->clearFaults();
    server->clearRequests();
    server->injectFault(
        "/Agent/v1/old",
        {.kind = Fault::Kind::Redirect, .status = status, .location = "/Agent/v1/new"});
    auto response =
        sessionFor().perform(request(HttpRequest::Method::Post, "/Agent/v1/old", "[1]"));
    ASSERT_TRUE(response) << status << ": " << response.error().description();
    // The redirect comes back as an ordinary response with its own status and not as an error, so
    // a caller that needs success has to look at statusCode.
    EXPECT_EQ(response->statusCode, status);
    const auto requests = server->requests();
    // A single recorded request shows that the new location was not contacted with any method.
    ASSERT_EQ(requests.size(), 1u) << status;
    EXPECT_EQ(requests[0].path, "/Agent/v1/old") << status;
  }
}

// The bearer token is for one server: another host, another scheme or another port on the same
// host is another server, and nothing is sent there.
TEST_F(HttpSessionTest, ARedirectThatLeavesTheOriginFailsBeforeAnyRequestReachesIt) {
  // This server's certificate comes from the same authority and covers the same names as the main
  // server's, so a refusal is due to the change of origin and not to the certificate.
  const auto elsewhere = startServer("dev-server");
  const auto port = std::to_string(server->port());
  struct Case {
    std::string location;
    HttpRequest::Method method;
    int status;
  };
  // In order: another host name, plain http on the same host and port, another port with GET and
  // then with both POST-keeping statuses, and a URL without a port, which means 443 instead of the
  // test server's port.
  for (const auto& [location, method, status] : std::vector<Case>{
           {elsewhere->baseUrl("127.0.0.1") + "/Agent/v1/new", HttpRequest::Method::Get, 302},
           {"http://localhost:" + port + "/Agent/v1/new", HttpRequest::Method::Get, 302},
           {elsewhere->baseUrl() + "/Agent/v1/new", HttpRequest::Method::Get, 301},
           {elsewhere->baseUrl() + "/Agent/v1/new", HttpRequest::Method::Post, 307},
           {elsewhere->baseUrl() + "/Agent/v1/new", HttpRequest::Method::Post, 308},
           {"https://localhost/Agent/v1/new", HttpRequest::Method::Get, 302}}) {
    server->clearFaults();
    server->clearRequests();
    server->injectFault("/Agent/v1/old",
                        {.kind = Fault::Kind::Redirect, .status = status, .location = location});
    auto response = sessionFor().perform(request(method, "/Agent/v1/old", "[1]"));
    ASSERT_FALSE(response) << location;
    EXPECT_EQ(response.error().kind(), Kind::ServerTrustEvaluationFailed) << location;
    // The one request is the original that was answered with the redirect.
    EXPECT_EQ(server->requests().size(), 1u) << location;
  }
  // The other server's record is not cleared inside the loop, so this one check covers all the
  // cases above.
  EXPECT_TRUE(elsewhere->requests().empty());

  // The same rule applies without a redirect: a first URL whose host is not the session's is
  // refused before anything is sent.
  auto direct = sessionFor().perform(
      HttpRequest{.url = *Url::parse(elsewhere->baseUrl("127.0.0.1") + "/Agent/v1/new")});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), Kind::ServerTrustEvaluationFailed);
  EXPECT_TRUE(elsewhere->requests().empty());
}

TEST_F(HttpSessionTest, AReplyLongerThanTheLimitFailsTheExchange) {
  constexpr size_t kLimit = 100000;
  struct Case {
    size_t bytes;
    bool chunked;
    bool passes;
  };
  // The first two rows sit on the boundary: 100000 bytes pass and 100001 fail. A chunked reply
  // announces no length, so there the limit can only be enforced by counting bytes as they arrive;
  // the last row would send 2000000.
  for (const auto& [bytes, chunked, passes] : std::vector<Case>{{kLimit, false, true},
                                                                {kLimit + 1, false, false},
                                                                {kLimit, true, true},
                                                                {20 * kLimit, true, false}}) {
    // Size and mode are captured by value because the handler runs later, when the request comes
    // in.
    server->handle(
        "GET", "/Agent/v1/big", [bytes, chunked](const httplib::Request&, httplib::Response& r) {
          if (!chunked) return r.set_content(std::string(bytes, 'x'), "text/plain");
          // The provider is called again and again until done(), and sent keeps the progress
          // between calls. For 100000 bytes it writes 24 pieces of 4096 and a last one of 1696.
          r.set_chunked_content_provider(
              "text/plain", [bytes, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                if (sent >= bytes) {
                  sink.done();
                  return true;
                }
                const auto piece = std::min<size_t>(bytes - sent, 4096);
                sent += piece;
                // Handing on the result of write ends the transfer once the client has hung up, as
                // it may do on reaching its limit.
                return sink.write(std::string(piece, 'x').data(), piece);
              });
        });
    auto response = sessionFor({.maximumReplyBytes = kLimit})
                        .perform(request(HttpRequest::Method::Get, "/Agent/v1/big"));
    const auto what = std::to_string(bytes) + (chunked ? " chunked" : "");
    ASSERT_EQ(response.has_value(), passes) << what;
    if (passes) {
      EXPECT_EQ(response->body.size(), bytes) << what;
      // A response that holds a value has no error to examine, so the checks below are for the
      // failing cases only.
      continue;
    }
    EXPECT_EQ(response.error().kind(), Kind::SessionTaskFailed) << what;
    EXPECT_NE(response.error().description().find("longer than 100000 bytes"), std::string::npos)
        << response.error().description();
  }
  EXPECT_EQ(HttpSessionSettings{}.maximumReplyBytes, 64u * 1024 * 1024);
}

TEST_F(HttpSessionTest, ARedirectLoopEndsAsATransportFailure) {
  // The location is the faulted path itself, so each followed redirect meets the same fault again.
  server->injectFault("/Agent/v1/loop",
                      {.kind = Fault::Kind::Redirect, .location = "/Agent/v1/loop"});
  auto response = sessionFor({.maximumRedirects = 3})
                      .perform(request(HttpRequest::Method::Get, "/Agent/v1/loop"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), Kind::SessionTaskFailed);
  // The first request plus the three permitted redirects make four; the redirect in the fourth
  // reply is not followed.
  EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(HttpSessionTest, AStalledOrSlowServerTimesOutWithinItsLimits) {
  struct Case {
    Fault fault;
    HttpSessionSettings settings;
  };
  // Each case shortens one limit and leaves the others at their defaults. The stalled server runs
  // into one second without progress, and the reply delayed by five seconds runs into a total of
  // 700 milliseconds.
  for (const auto& [fault, settings] :
       std::vector<Case>{{{.kind = Fault::Kind::Stall}, {.stallTimeout = std::chrono::seconds(1)}},
                         {{.kind = Fault::Kind::Delay, .delay = std::chrono::seconds(5)},
                          {.totalTimeout = std::chrono::milliseconds(700)}}}) {
    server->clearFaults();
    server->injectFault("/Agent/v1/slow", fault);
    const auto started = Clock::now();
    auto response =
        sessionFor(settings).perform(request(HttpRequest::Method::Get, "/Agent/v1/slow"));
    const auto took = Clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), Kind::SessionTaskFailed);
    EXPECT_TRUE(response.error().isTimedOut()) << response.error().description();
    // Ten seconds leaves room for a slow machine and is still far below the 60-second default, so
    // the stalled case can only pass if its own limit was applied.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST_F(HttpSessionTest, AStopRequestCancelsAStalledExchange) {
  server->injectFault("/Agent/v1/slow", {.kind = Fault::Kind::Stall});
  std::stop_source stop;
  // Declared after stop, so it is destroyed and joined first and its reference to stop stays
  // valid.
  std::jthread canceller([&stop] {
    // The pause gives the exchange time to start and stall, so that the stop request meets it
    // under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto started = Clock::now();
  auto response =
      sessionFor().perform(request(HttpRequest::Method::Get, "/Agent/v1/slow"), stop.get_token());
  ASSERT_FALSE(response);
  // Cancellation has its own kind, which lets callers tell it from a timeout, reported as
  // SessionTaskFailed.
  EXPECT_EQ(response.error().kind(), Kind::ExplicitlyCancelled);
  EXPECT_EQ(response.error().description(), "The request was cancelled.");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST_F(HttpSessionTest, AFileBodyArrivesWholeAndIsSentAgainOnARedirectThatKeepsThePost) {
  const auto file = root.path() / "body.xml";
  // An empty file, a small one, exactly 64 KiB, one byte more and a larger one: a mistake at the
  // edge of a block while reading or sending would show in at least one of them.
  for (const std::size_t size : {std::size_t{0}, std::size_t{6000}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string content(size, 'e');
    // The different last byte reveals a tail that was lost or replaced. An empty string has no
    // last byte, and calling back() on it is undefined.
    if (size > 0) content.back() = 'z';
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the request reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    server->clearRequests();
    // With times set to 1 the fault is meant for this size's first request only, so the loop need
    // not clear faults.
    server->injectFault(
        "/Agent/v1/old",
        {.kind = Fault::Kind::Redirect, .status = 307, .location = "/Agent/v1/new", .times = 1});
    auto posted = request(HttpRequest::Method::Post, "/Agent/v1/old");
    posted.bodyFile = file;
    auto response = sessionFor().perform(posted);
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->body, content);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The echoed reply proves the second sending and this proves the first, so the file was read
    // from its start both times.
    EXPECT_EQ(requests[0].body, content);
    // An Expect header would make the client hold back the body until an interim reply came.
    EXPECT_TRUE(requests[1].header("Expect").empty());
  }

  // No body is sent from a name that is missing, a link (even to a readable file) or no regular
  // file; a FIFO without a writer is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((root.path() / "fifo.xml").c_str(), 0600), 0);
  std::filesystem::create_directory(root.path() / "folder.xml");
  std::filesystem::create_symlink(file, root.path() / "link.xml");
  server->clearRequests();
  for (const char* name : {"missing.xml", "fifo.xml", "folder.xml", "link.xml"}) {
    SCOPED_TRACE(name);
    auto unreadable = request(HttpRequest::Method::Post, "/Agent/v1/old");
    unreadable.bodyFile = root.path() / name;
    auto failed = sessionFor().perform(unreadable);
    ASSERT_FALSE(failed);
    // The error names the file, so a caller can tell which body could not be read.
    EXPECT_NE(failed.error().description().find(name), std::string::npos);
  }
  EXPECT_TRUE(server->requests().empty());
}
