/*
 * Exercises single exchanges with the development server: what is sent, how the reply is decoded
 * and which kind of error a failure becomes. SetUp builds one client for the fixture's server, and
 * requestFor makes a request for a path below that client's base URL. Tests that expect an answer
 * script a reply or a fault for the path before sending. The server records the requests it
 * receives, so headers and bodies can be checked afterwards, and an empty record proves that a
 * failure came before anything was sent.
 */
#include <gtest/gtest.h>

#include "base/server/AgentAPI.h"
#include "base/server/transport/AgentClientRequest.h"
#include "base/server/transport/ClientRequest.h"
#include "base/server/transport/ServerCallError.h"
#include "base/server/transport/tests/ServerTestFixture.h"

using namespace zv;
using devserver::Fault;

namespace {

// Has just what JsonDecodableRecord asks of an error: a description() that gives text.
struct ProbeError {
  std::string text;
  std::string description() const { return text; }
};

// A wire record of the smallest kind: one required text.
struct Probe {
  std::string name;
  // The type of Name is checked before get, so a bad reply gives an error value and not an
  // exception. Other keys are ignored.
  static std::expected<Probe, ProbeError> fromJson(const nlohmann::json& json) {
    if (!json.is_object() || !json.contains("Name") || !json["Name"].is_string())
      return std::unexpected(ProbeError{"no Name"});
    return Probe{json["Name"].get<std::string>()};
  }
  // The type key is inserted first and ordered_json keeps it there, which the test of the posted
  // record relies on.
  nlohmann::ordered_json toJson() const {
    nlohmann::ordered_json json;
    json["$type"] = "probe";
    json["Name"] = name;
    return json;
  }
};

using Kind = HttpClientError::Kind;
using Reason = HttpClientError::SerializationReason;

class ClientRequestTest : public transport_tests::ServerTestFixture {
 protected:
  void SetUp() override {
    ServerTestFixture::SetUp();
    configuration = configurationFor(server->baseUrl());
    auto made = AgentClientRequest::make(*configuration);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the client
    // without checking it.
    ASSERT_TRUE(made) << made.error().description();
    client.emplace(std::move(*made));
  }

  // value() throws if the request cannot be built, which ends the test as failed; tests of such
  // failures call make themselves.
  ClientRequest requestFor(const std::string& path) const {
    return ClientRequest::make(client->session(), client->baseUrl().appendingPathComponent(path),
                               client->bearerToken())
        .value();
  }

  // Declared before the client so that it is destroyed after it, since the client refers to this
  // object.
  std::unique_ptr<AgentConfiguration> configuration;
  std::optional<AgentClientRequest> client;
};

}  // namespace

TEST_F(ClientRequestTest, GetCarriesTheBearerTokenAloneAndDecodesTheReply) {
  // The reply carries two keys that Probe does not know, which must not hinder decoding.
  reply("GET", "/Agent/v1/probe", 200, R"({"$type":"x","Name":"first","Extra":1})");
  auto value = requestFor("probe").getRequest<Probe>();
  ASSERT_TRUE(value) << value.error().description();
  EXPECT_EQ(value->name, "first");

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/Agent/v1/probe");
  // The count guards against the header being sent twice, which reading a single value would not
  // reveal.
  EXPECT_EQ(requests[0].headers.count("Authorization"), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), client->bearerToken());
  EXPECT_TRUE(client->bearerToken().starts_with("Bearer "));
  EXPECT_TRUE(requests[0].header("Content-Type").empty());
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(ClientRequestTest, PostSendsPrettyPrintedJsonAndBareArrays) {
  reply("POST", "/Agent/v1/clientItems", 200, R"([{"Name":"a"},{"Name":"b"}])");
  const std::vector<Uuid> ids{uuidLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
                              uuidLiteral("11111111-2222-4333-8444-555555555555")};
  // The posted type and the reply type are independent: a list of GUIDs goes out as a bare array
  // and a list of records comes back.
  auto items =
      requestFor(std::string(AgentAPI::Post::clientItems)).postRequest<std::vector<Probe>>(ids);
  ASSERT_TRUE(items) << items.error().description();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].name, "b");

  const auto request = server->requests().at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), client->bearerToken());
  // A newline is the sign of pretty printing. The content is compared after parsing, so the
  // indentation itself is not fixed.
  EXPECT_NE(request.body.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(request.body),
            nlohmann::json::parse(R"(["0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                                      "11111111-2222-4333-8444-555555555555"])"));

  reply("POST", "/Agent/v1/registrations", 200, R"({"Name":"registered"})");
  ASSERT_TRUE(requestFor("registrations").postRequest<Probe>(Probe{"me"}));
  const auto record = server->requests().at(1).body;
  // The order is checked in the raw text, because parsing into nlohmann::json would sort the keys
  // and hide it.
  EXPECT_LT(record.find("\"$type\""), record.find("\"Name\""));
}

TEST_F(ClientRequestTest, NullMeansNotFoundOnlyForSingleValueGets) {
  reply("GET", "/Agent/v1/null", 200, "null");
  // The leading space makes this body differ from a bare null as text, though both parse to the
  // same JSON value.
  reply("GET", "/Agent/v1/spaced", 200, " null");
  reply("POST", "/Agent/v1/null", 200, "null");

  auto single = requestFor("null").getRequest<Probe>();
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), Kind::ResponseSerializationFailed);
  EXPECT_EQ(single.error().clientRequestError(),
            ClientRequestError{ClientRequestError::Code::ItemNotFound});
  EXPECT_TRUE(ServerCallError(single.error()).isItemNotFound());
  EXPECT_EQ(single.error().description(), "The requested client item could not be found.");

  // A list has no not-found case: null is simply not an array, so decoding fails.
  auto array = requestFor("null").getRequest<std::vector<Probe>>();
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().serializationReason(), Reason::DecodingFailed);

  auto posted = requestFor("null").postRequest<Probe>(Probe{"x"});
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().serializationReason(), Reason::DecodingFailed);

  // Only a body that is exactly null means not found. With the space it is decoded as usual:
  // Probe::fromJson refuses the null value, while the optional below takes it as absent.
  auto spacedRecord = requestFor("spaced").getRequest<Probe>();
  ASSERT_FALSE(spacedRecord);
  EXPECT_EQ(spacedRecord.error().serializationReason(), Reason::DecodingFailed);
  auto spacedOptional = requestFor("spaced").getRequest<std::optional<Probe>>();
  ASSERT_TRUE(spacedOptional) << spacedOptional.error().description();
  EXPECT_FALSE(spacedOptional->has_value());
}

TEST_F(ClientRequestTest, EmptyBodiesPassOnlyAsEmptyRepliesOf204Or205) {
  struct Case {
    int status;
    std::string body;
    bool succeeds;
  };
  // EmptyResponse accepts any JSON value, but a body that is present must still parse, so "not
  // json" fails. A missing body passes with 204 and 205 and fails with 200.
  for (const auto& [status, body, succeeds] : std::vector<Case>{{204, "", true},
                                                                {205, "", true},
                                                                {200, "", false},
                                                                {200, "[1, 2]", true},
                                                                {200, "\"anything\"", true},
                                                                {200, "not json", false}}) {
    // Clearing the record makes at(0) below the request of this case and not of the first one.
    server->clearRequests();
    reply("POST", "/Agent/v1/taskStatus", status, body);
    auto result = requestFor("taskStatus").postRequest<EmptyResponse>(std::vector<Probe>{});
    EXPECT_EQ(result.has_value(), succeeds) << status << " '" << body << "'";
    if (!result && body.empty()) {
      EXPECT_EQ(result.error().serializationReason(), Reason::InputDataNilOrZeroLength);
    }
    // The body has to start with the array itself, without white space before it; the empty list
    // must arrive as [] and not as null.
    EXPECT_EQ(server->requests().at(0).body.find_first_not_of(" \n"), 0u);
    EXPECT_EQ(nlohmann::json::parse(server->requests().at(0).body), nlohmann::json::array());
  }
  // Status 204 excuses a missing body only for EmptyResponse; a record still needs data to be
  // decoded from.
  reply("GET", "/Agent/v1/nothing", 204, "");
  auto record = requestFor("nothing").getRequest<Probe>();
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().serializationReason(), Reason::InputDataNilOrZeroLength);
}

TEST_F(ClientRequestTest, StatusesOutside2xxFailWithTheirCode) {
  // 304 is in the list to show that a redirection status fails like the error statuses, with its
  // own code kept.
  for (int status : {400, 401, 404, 409, 500, 503, 304}) {
    // Removes the fault of the previous round, so that the status injected next is the only one
    // set for this path.
    server->clearFaults();
    server->injectFault("/Agent/v1/registrations", {.kind = Fault::Kind::Status, .status = status});
    auto result = requestFor("registrations").postRequest<Probe>(Probe{"me"});
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(result.error().kind(), Kind::ResponseValidationFailed);
    EXPECT_EQ(result.error().responseCode(), status);
    EXPECT_EQ(ServerCallError(result.error()).responseCode(), status);
  }
}

TEST_F(ClientRequestTest, GarbageAndDroppedRepliesFailAsTheirKinds) {
  server->injectFault("/Agent/v1/garbage", {.kind = Fault::Kind::Garbage});
  auto garbage = requestFor("garbage").getRequest<Probe>();
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().serializationReason(), Reason::DecodingFailed);

  // Unlike garbage, which arrives and then fails to decode, a dropped connection brings no reply
  // at all, so the session reports the failure, and not as a timeout.
  server->injectFault("/Agent/v1/drop", {.kind = Fault::Kind::Drop});
  auto dropped = requestFor("drop").getRequest<Probe>();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), Kind::SessionTaskFailed);
  EXPECT_FALSE(dropped.error().isTimedOut());
}

TEST_F(ClientRequestTest, MissingUrlOrTokenFailsBeforeAnythingIsSent) {
  // Both arguments are missing and the URL is the one reported, which fixes the order of the
  // checks.
  auto noUrl = ClientRequest::make(client->session(), std::nullopt, std::nullopt);
  ASSERT_FALSE(noUrl);
  EXPECT_EQ(noUrl.error().code, ClientRequestError::Code::InvalidUrl);
  EXPECT_EQ(noUrl.error().description(), "The required URL is invalid.");
  auto noToken = ClientRequest::make(client->session(), client->baseUrl(), std::nullopt);
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().code, ClientRequestError::Code::BearerTokenMissing);
  EXPECT_EQ(ServerCallError(noToken.error()).description(),
            "The required bearer token is missing.");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(ClientRequestTest, ParametersThatAreNotUtf8FailBeforeAnythingIsSent) {
  // The bytes ff and fe never occur in UTF-8, so the JSON library throws when it writes this text.
  // That has to surface as an error value while the body is being made, before the connection is
  // used.
  auto result = requestFor("registrations").postRequest<Probe>(Probe{"\xff\xfe"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ParameterEncodingFailed);
  EXPECT_TRUE(server->requests().empty());
}
