/*
 * Exercises building a client from a configuration, and the certificate checks of the session it
 * receives, against development servers with different certificates. fetchTasks goes the whole way
 * from configuration through client and request to the decoded reply, and returns the error of
 * whichever step failed. Cached sessions belong to the process-wide SessionManager and so outlast
 * a single client. Where a test changes the trust bundle for a host it has already used, it
 * therefore also calls setSettings, which drops the cached session.
 */
#include <gtest/gtest.h>

#include "base/server/transport/AgentClientRequest.h"
#include "base/server/transport/ClientRequest.h"
#include "base/server/transport/ServerCallError.h"
#include "base/server/transport/SessionManager.h"
#include "base/server/transport/tests/ServerTestFixture.h"

using namespace zv;
using testing_support::LogCapture;

namespace {

class AgentClientRequestTest : public transport_tests::ServerTestFixture {
 protected:
  // serveTasks needs the server of the base fixture, so the base set-up has to run first.
  void SetUp() override {
    ServerTestFixture::SetUp();
    serveTasks(*server);
  }

  static void serveTasks(devserver::DevServer& target) {
    reply(target, "GET", "/Agent/v1/tasks", 200, "[]");
  }

  // The caller owns the server and must keep it for as long as requests are to reach it.
  std::unique_ptr<devserver::DevServer> startServingTasks(const std::string& certificateStem) {
    auto started = startServer(certificateStem);
    serveTasks(*started);
    return started;
  }

  // One GET of the pending tasks through a client built from the configuration.
  std::expected<nlohmann::json, ServerCallError> fetchTasks(AgentConfiguration& configuration) {
    auto client = AgentClientRequest::make(configuration);
    if (!client) return std::unexpected(client.error());
    auto request =
        ClientRequest::make(client->session(), client->baseUrl().appendingPathComponent("tasks"),
                            client->bearerToken());
    if (!request) return std::unexpected(request.error());
    auto tasks = request->getRequest<nlohmann::json>();
    if (!tasks) return std::unexpected(tasks.error());
    return *tasks;
  }

  // Asks for this exact kind of exchange error, so a client that could not be built or a dropped
  // connection does not pass for a refused certificate.
  static bool isTrustFailure(const std::expected<nlohmann::json, ServerCallError>& result) {
    return !result && result.error().httpClientError() &&
           result.error().httpClientError()->kind() ==
               HttpClientError::Kind::ServerTrustEvaluationFailed;
  }
};

}  // namespace

TEST_F(AgentClientRequestTest, BuildsBothEndpointsAFreshTokenAndAValidatingSession) {
  auto configuration = configurationFor(server->baseUrl() + "/Console");
  LogCapture log;
  auto client = AgentClientRequest::make(*configuration);
  ASSERT_TRUE(client) << client.error().description();
  EXPECT_EQ(client->baseUrl().string(), server->baseUrl() + "/Console/Agent/v1/");
  EXPECT_EQ(client->baseLSSUrl().string(), server->baseUrl() + "/Console/Agent/lss/v1/");
  EXPECT_TRUE(client->bearerToken().starts_with("Bearer "));
  EXPECT_EQ(client->session()->trust(), ServerTrust::ValidateChainAndHost);
  EXPECT_EQ(client->session()->host(), "localhost");
  EXPECT_TRUE(log->contains("Server certificate will be validated."));
  // Addresses are compared: the client refers to the caller's configuration object, not to a copy,
  // so that object must outlive the client.
  EXPECT_EQ(&client->agentConfiguration(), configuration.get());
}

TEST_F(AgentClientRequestTest, ValidationRefusesACertificateForAnotherHostOrAnUnknownAuthority) {
  const auto otherHost = startServingTasks("other-host");
  auto result = fetchTasks(*configurationFor(otherHost->baseUrl()));
  EXPECT_TRUE(isTrustFailure(result));
  // The refusal happens during the TLS handshake, before the request and its bearer token are
  // sent.
  EXPECT_TRUE(otherHost->requests().empty());

  // Success with the intact bundle comes first, so the refusal below can be put down to the
  // emptied bundle.
  EXPECT_TRUE(fetchTasks(*configurationFor(server->baseUrl())));
  setTrustBundle("");
  // The settings themselves do not matter here. The call drops the cached session, which the next
  // client would otherwise share although it was made under the old bundle.
  SessionManager::shared().setSettings({});
  EXPECT_TRUE(isTrustFailure(fetchTasks(*configurationFor(server->baseUrl()))));
}

TEST_F(AgentClientRequestTest, AnExplicitZeroAcceptsAnyCertificate) {
  const auto otherHost = startServingTasks("other-host");
  // A foreign host name and an empty bundle would each be enough for a refusal if the certificate
  // were validated, so the successful fetch shows that neither is checked.
  setTrustBundle("");
  auto configuration = configurationFor(otherHost->baseUrl(), 0);
  LogCapture log;
  auto result = fetchTasks(*configuration);
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(*result, nlohmann::json::array());
  EXPECT_TRUE(log->contains("Server certificate will not be validated."));
  EXPECT_EQ(otherHost->requests().size(), 1u);
}

// The configuration asks for no validation, but the host's domain overrides that. The loop repeats
// the check with a host in mixed letter case, and each round shows both an accepted and a refused
// connection.
TEST_F(AgentClientRequestTest, AServerInATrustedDomainIsValidatedDespiteAZero) {
  const auto trusted = startServingTasks("trusted-domain");
  const std::string authority =
      std::string(kTrustedDomainHost) + ":" + std::to_string(trusted->port());
  for (const auto& host :
       {std::string(kTrustedDomainHost), std::string("AGENT.us.VelmoraCloud.NET")}) {
    // The resolve entry leads the host name to the local server, while the certificate is still
    // judged by that name. Setting it also drops the session left from the previous round, which
    // was made with an empty bundle.
    SessionManager::shared().setSettings({.resolve = {authority + ":127.0.0.1"}});
    setTrustBundle(authorityPem());
    auto configuration =
        configurationFor("https://" + host + ":" + std::to_string(trusted->port()), 0);
    auto accepted = fetchTasks(*configuration);
    ASSERT_TRUE(accepted) << host << ": " << accepted.error().description();
    // The override is written back: the configuration was made with 0 and holds 1 once a client
    // has been built from it.
    EXPECT_EQ(configuration->validateServerCertificate(), 1) << host;

    // The switch really validates: with the authority gone from the bundle the server is refused.
    setTrustBundle("");
    // The same settings are set again in order to drop the session made while the bundle still
    // held the authority.
    SessionManager::shared().setSettings({.resolve = {authority + ":127.0.0.1"}});
    EXPECT_TRUE(isTrustFailure(fetchTasks(
        *configurationFor("https://" + host + ":" + std::to_string(trusted->port()), 0))))
        << host;
  }
}

TEST_F(AgentClientRequestTest, SwitchingValidationOnTakesEffectWithTheNextClient) {
  const auto otherHost = startServingTasks("other-host");
  auto configuration = configurationFor(otherHost->baseUrl(), 0);
  // Holding this client keeps its session alive, so the session made after the switch cannot reuse
  // its address and the comparison of pointers below is meaningful.
  auto before = AgentClientRequest::make(*configuration);
  ASSERT_TRUE(fetchTasks(*configuration));

  // The host stays the same, so the changed trust mode is the only reason for the manager to
  // replace its session.
  ASSERT_TRUE(configuration->setValues(30, 1));
  auto after = AgentClientRequest::make(*configuration);
  ASSERT_TRUE(before && after);
  EXPECT_NE(before->session(), after->session());
  EXPECT_EQ(after->session()->trust(), ServerTrust::ValidateChainAndHost);
  EXPECT_TRUE(isTrustFailure(fetchTasks(*configuration)));
}

TEST_F(AgentClientRequestTest, ClientsShareTheSessionOfTheirHostInAnyLetterCase) {
  const auto port = std::to_string(server->port());
  auto lower = configurationFor("https://localhost:" + port);
  auto upper = configurationFor("https://LocalHost:" + port);
  auto other = configurationFor("https://127.0.0.1:" + port);
  auto first = AgentClientRequest::make(*lower).value();
  auto second = AgentClientRequest::make(*upper).value();
  EXPECT_EQ(first.session(), second.session());
  auto third = AgentClientRequest::make(*other).value();
  EXPECT_NE(third.session(), first.session());
  // The first session was displaced from the cache by the one for 127.0.0.1. Returning to
  // localhost therefore builds a third session, although the first is still alive in its client.
  auto fourth = AgentClientRequest::make(*lower).value();
  EXPECT_NE(fourth.session(), first.session());
  EXPECT_NE(fourth.session(), third.session());
  EXPECT_NE(first.bearerToken(), "");

  // Clients made earlier keep working on the session they hold.
  ASSERT_TRUE(fetchTasks(*upper));
  auto request = ClientRequest::make(
      first.session(), first.baseUrl().appendingPathComponent("tasks"), first.bearerToken());
  EXPECT_TRUE(request->getRequest<nlohmann::json>());
}

// Passing settings goes past the cache in both directions: the session is not taken from it and
// does not replace the one in it. It also validates although the configuration says 0.
TEST_F(AgentClientRequestTest, SessionSettingsGiveAnUncachedValidatingSession) {
  auto configuration = configurationFor(server->baseUrl(), 0);
  auto cached = AgentClientRequest::make(*configuration).value();
  auto own = AgentClientRequest::make(*configuration, HttpSessionSettings{}).value();
  EXPECT_NE(own.session(), cached.session());
  EXPECT_EQ(own.session()->trust(), ServerTrust::ValidateChainAndHost);
  EXPECT_EQ(AgentClientRequest::make(*configuration).value().session(), cached.session());
}

TEST_F(AgentClientRequestTest, MissingEndpointOrTokenFailsConstruction) {
  using Code = AgentClientRequestError::Code;
  struct Case {
    std::optional<std::string> url;
    Code code;
  };
  // The last case is a well-formed URL, yet its file scheme makes it count as missing, just like
  // no URL or text that does not parse.
  for (const auto& [url, code] : std::vector<Case>{{std::nullopt, Code::EndpointURLMissing},
                                                   {"not a url", Code::EndpointURLMissing},
                                                   {"file:///Agent", Code::EndpointURLMissing}}) {
    RawConfig raw;
    raw.baseUrl = url;
    AgentConfiguration configuration(raw);
    auto client = AgentClientRequest::make(configuration);
    ASSERT_FALSE(client) << url.value_or("none");
    EXPECT_EQ(client.error().code, code) << url.value_or("none");
  }
  EXPECT_EQ(AgentClientRequestError{Code::EndpointURLMissing}.description(),
            "The required endpoint URL is invalid or missing.");

  std::filesystem::remove_all(root / "/Library/Application Support/Velmora/Agent/Certificates");
  auto configuration = configurationFor(server->baseUrl());
  auto client = AgentClientRequest::make(*configuration);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, Code::BearerTokenMissing);
  EXPECT_EQ(client.error().description(), "The required bearer token is missing.");
  EXPECT_TRUE(server->requests().empty());
}
