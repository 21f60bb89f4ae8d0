/*
 * Checks the development server from outside: the fixture starts one on a temporary folder, the
 * tests talk to it over HTTPS with curl, and they compare the replies with what the server object
 * reports in the same process. Faults, the registration answer and the agent certificate are set
 * on that object between requests, so the order of steps inside a test matters. Through the
 * fixture's curl() a reply reads as body, newline, status code, and JSON is parsed only after that
 * last line is cut off. Certificates and encrypted passwords are checked with the openssl tool.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/TempDir.h"

using namespace devserver;

namespace {

struct DevServerTest : ::testing::Test {
  // Declared before the server, and so destroyed after it: the data folder outlasts the server
  // that uses it.
  testing_support::TempDir dir;
  std::unique_ptr<DevServer> server;

  void SetUp() override {
    auto started = DevServer::start({.dataFolder = dir.path()});
    // A fatal failure here keeps the test body from running, so the tests may use the server
    // without a null check.
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    server->handle("GET", "/Agent/v1/ping", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{\"ok\":true}", "application/json");
    });
  }

  // curl is an independent client: it checks the chain and the host name as any client would.
  platform::CommandResult curl(const std::string& url, std::vector<std::string> extra = {}) {
    // The status code goes on a line of its own after the body, so a reply with no body still
    // starts with a newline, as in "\n404". Without --fail, curl exits with 0 for a 4xx or 5xx
    // status; a non-zero exit means that the exchange itself failed.
    std::vector<std::string> arguments{"curl",       "-sS",
                                       "-o",         "-",
                                       "-w",         "\n%{http_code}",
                                       "--cacert",   server->authority().certificateFile().string(),
                                       "--max-time", "5"};
    // The extra arguments come after the defaults, so an option given twice, such as --cacert,
    // takes the caller's value.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    return platform::runCommand(arguments).value();
  }
};

}  // namespace

TEST_F(DevServerTest, ServesOverTlsThatTheAuthorityVouchesForOnEveryLoopbackName) {
  for (const auto* host : {"localhost", "127.0.0.1", "::1"}) {
    auto result = curl(server->baseUrl(host) + "/Agent/v1/ping");
    if (std::string(host) == "::1" && !result.exitedWith(0)) continue;  // no IPv6 loopback here
    EXPECT_TRUE(result.exitedWith(0)) << host << ": " << result.standardError;
    EXPECT_EQ(result.standardOutput, "{\"ok\":true}\n200");
  }
  // The second --cacert replaces the authority with an empty list, so no chain can be verified and
  // curl gives up in the handshake. This shows that the successes above rest on the authority.
  EXPECT_FALSE(curl(server->baseUrl() + "/Agent/v1/ping", {"--cacert", "/dev/null"}).exitedWith(0));
  EXPECT_EQ(curl(server->baseUrl() + "/nothing").standardOutput, "\n404");
}

// A client posting a run of events keeps one connection for all of them.
TEST_F(DevServerTest, OneConnectionServesAWholeRunOfRequests) {
  std::vector<std::string> urls(20, server->baseUrl() + "/Agent/v1/ping");
  // The fixture's curl() takes one URL per process, so this test builds its own command:
  // connections are reused only within one curl run.
  std::vector<std::string> arguments{"curl",     "-sS",
                                     "--cacert", server->authority().certificateFile().string(),
                                     "-w",       "%{num_connects} "};
  for (const auto& url : urls) {
    // Each URL needs its own -o. A body without one would go to standard output, among the counts
    // that are parsed below.
    arguments.insert(arguments.end(), {"-o", "/dev/null", url});
  }
  const auto run = platform::runCommand(arguments).value();
  ASSERT_TRUE(run.exitedWith(0)) << run.standardError;
  std::istringstream counts(run.standardOutput);
  // num_connects is the number of new connections a transfer had to open. With one connection
  // kept, the output is a 1 followed by nineteen 0s, which adds up to 1 over 20 transfers; a
  // connection per request would add up to 20.
  int connects = 0, transfers = 0;
  for (int count = 0; counts >> count; ++transfers) connects += count;
  EXPECT_EQ(transfers, 20);
  EXPECT_EQ(connects, 1);
}

TEST_F(DevServerTest, InjectedFaultsApplyPerPathAndCount) {
  // With times = 1 the fault is used up by the first request: that one gets 503 and the next
  // reaches the real handler again.
  server->injectFault("/Agent/v1/ping", {.kind = Fault::Kind::Status, .status = 503, .times = 1});
  EXPECT_TRUE(curl(server->baseUrl() + "/Agent/v1/ping").standardOutput.ends_with("503"));
  EXPECT_TRUE(curl(server->baseUrl() + "/Agent/v1/ping").standardOutput.ends_with("200"));

  server->injectFault("/Agent/v1/ping",
                      {.kind = Fault::Kind::Redirect, .location = "https://elsewhere.invalid/"});
  // curl does not follow redirects unless told to, so the status seen is the 302 itself and the
  // host in the location is not contacted.
  EXPECT_TRUE(curl(server->baseUrl() + "/Agent/v1/ping").standardOutput.ends_with("302"));
  server->clearFaults();

  server->injectFault("/Agent/v1/ping", {.kind = Fault::Kind::Drop});
  // A dropped request brings no status to compare; the sign of it is that curl exits with an
  // error.
  EXPECT_FALSE(curl(server->baseUrl() + "/Agent/v1/ping").exitedWith(0));
  server->clearFaults();

  // The four requests were answered with 503, 200 and 302 and then dropped. The log must hold them
  // all, so a request counts even when a fault takes the place of its answer.
  const auto requests = server->requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front().path, "/Agent/v1/ping");
  // rfind with position 0 matches only at the start, so this is a prefix test: the recorded host
  // may go on with a port, as in "localhost:8443".
  EXPECT_EQ(requests.front().host.rfind("localhost", 0), 0u);
}

TEST_F(DevServerTest, ReusesItsAuthorityAcrossStarts) {
  const auto first = testing_support::readFile(server->authority().certificateFile());
  // The first server is stopped before the second starts on the same folder, so the two do not
  // serve from it at once.
  server->stop();
  auto again = DevServer::start({.dataFolder = dir.path()});
  ASSERT_TRUE(again);
  // The whole file is compared: an authority made anew would have another key, and clients that
  // trust the old certificate would refuse it.
  EXPECT_EQ(testing_support::readFile((*again)->authority().certificateFile()), first);
}

TEST_F(DevServerTest, RegistrationIsAnsweredAsTheAgentExpects) {
  const auto post = [&](const std::string& host, const std::string& body) {
    return curl(server->baseUrl(host) + "/Agent/v1/registrations",
                {"-H", "Content-Type: application/json", "--data", body});
  };
  // The body is valid JSON but an array, where a registration is an object.
  EXPECT_TRUE(post("localhost", "[]").standardOutput.ends_with("400"));

  auto result = post("localhost", R"({"ResourceId":"5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E"})");
  ASSERT_TRUE(result.standardOutput.ends_with("\n200"));
  // The last newline is the one curl wrote before the status, so the cut is right even if the body
  // has newlines of its own.
  auto reply =
      nlohmann::json::parse(result.standardOutput.substr(0, result.standardOutput.rfind('\n')));
  EXPECT_EQ(reply["InstanceId"], server->instanceId());
  EXPECT_EQ(reply["ApplicablePolicies"], nlohmann::json::array());
  EXPECT_EQ(reply["SharedSecret"], server->sharedSecret());
  // This request came by localhost, yet the URL sent back has 127.0.0.1.
  EXPECT_EQ(reply["ServerUrlToUseAfterRegistration"], server->baseUrl("127.0.0.1"));
  // The certificate sent is the one presented: the DER bytes of the issued file.
  const auto der =
      platform::runCommand({"openssl", "x509", "-in", (dir / "pki" / "dev-server.pem").string(),
                            "-outform", "DER", "-out", (dir / "sent.der").string()});
  ASSERT_TRUE(der && der->exitedWith(0));
  // With -A openssl writes the base64 on one line with no newline at the end, so it can be
  // compared with the JSON string as it is.
  const auto base64 =
      platform::runCommand({"openssl", "base64", "-A", "-in", (dir / "sent.der").string()});
  EXPECT_EQ(reply["ServerCertificates"][0], base64->standardOutput);

  // The agent names its client item database after the server URL: the URL it is sent must not
  // change with the name it came by.
  result = post("127.0.0.1", R"({"ResourceId":"5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E"})");
  reply = nlohmann::json::parse(result.standardOutput.substr(0, result.standardOutput.rfind('\n')));
  EXPECT_EQ(reply["ServerUrlToUseAfterRegistration"], server->baseUrl("127.0.0.1"));
  EXPECT_EQ(reply["$type"], "http://schemas.velmora.com/dc/Agent/:PlatformRegistration");

  // An empty optional leaves the field out of the reply, which differs from the empty array that
  // was sent before.
  server->setRegistrationAnswer({.applicablePolicies = std::nullopt, .sendUrlOverride = false});
  result = post("127.0.0.1", R"({"ResourceId":"5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E"})");
  reply = nlohmann::json::parse(result.standardOutput.substr(0, result.standardOutput.rfind('\n')));
  EXPECT_FALSE(reply.contains("ApplicablePolicies"));
  EXPECT_FALSE(reply.contains("ServerUrlToUseAfterRegistration"));
  // Three registrations were accepted: one by localhost and two by 127.0.0.1. The array answered
  // with 400 is not among them.
  EXPECT_EQ(server->registrations().size(), 3u);
}

// The ids in the body name files in the item folder: only GUIDs may do so, never a path.
TEST_F(DevServerTest, ClientItemsAreServedOnlyForGuids) {
  const std::string id = "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E";
  server->clientItems().put({.itemId = id,
                             .xml = "<Item><Name>inside</Name></Item>",
                             .form = DevClientItemStore::Form::unsigned_});
  // The file really exists where the path leads, one folder above the items, so a lookup that
  // merely joined id and folder would find it. Its name is upper case and the ids come in both
  // cases, so the test also holds if ids are upper-cased before the lookup.
  testing_support::writeFile(server->clientItems().folder().parent_path() / "OUTSIDE.xml",
                             "<Item><Name>outside the item folder</Name></Item>");
  const auto post = [&](const std::string& body) {
    return curl(server->baseUrl() + "/Agent/v1/clientItems",
                {"-H", "Content-Type: application/json", "--data", body})
        .standardOutput;
  };
  const auto served = post("[\"" + id + "\"]");
  EXPECT_TRUE(served.ends_with("\n200")) << served;
  EXPECT_NE(served.find("inside"), std::string::npos);
  for (const auto* body : {R"(["../outside"])", R"(["../OUTSIDE"])", R"([""])"}) {
    const auto refused = post(body);
    EXPECT_TRUE(refused.ends_with("\n400")) << body << ": " << refused;
    // The status alone would not show a leak, so the body is searched for the file's text too.
    EXPECT_EQ(refused.find("outside the item folder"), std::string::npos) << body;
  }
}

// One task is added over HTTP and one directly on the object; both must land in the same list, in
// the order they were added.
TEST_F(DevServerTest, TaskInstancesAreListedUntilTheirFinalStatus) {
  const auto body = [](const platform::CommandResult& result) {
    return nlohmann::json::parse(
        result.standardOutput.substr(0, result.standardOutput.rfind('\n')));
  };
  const auto added = curl(server->baseUrl() + "/__devserver/tasks",
                          {"-H", "Content-Type: application/json", "--data",
                           R"({"CommandId": "b728da95-7b21-46b6-a210-ba5697e25144"})"});
  ASSERT_TRUE(added.standardOutput.ends_with("\n200"));
  const std::string first = body(added)["InstanceId"];
  const auto second = server->addTask("0E0A0F00-7C1D-4E2B-9A55-00000000F000");

  const auto listed = body(curl(server->baseUrl() + "/Agent/v1/tasks"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["InstanceId"], first);
  // The id was posted in lower case and is listed in upper case.
  EXPECT_EQ(listed[0]["CommandId"], "B728DA95-7B21-46B6-A210-BA5697E25144");
  EXPECT_EQ(listed[0]["Input"], nlohmann::json::array());

  // Reports a state for both tasks in one request. State 1 leaves a task listed and state 2 takes
  // it off, so post(2, 1) leaves only the second.
  const auto post = [&](int firstState, int secondState) {
    return curl(server->baseUrl() + "/Agent/v1/taskStatus",
                {"-H", "Content-Type: application/json", "--data",
                 nlohmann::json::array({{{"InstanceId", first}, {"InstanceState", firstState}},
                                        {{"InstanceId", second}, {"InstanceState", secondState}}})
                     .dump()});
  };
  EXPECT_TRUE(post(1, 1).standardOutput.ends_with("\n204"));
  EXPECT_EQ(body(curl(server->baseUrl() + "/Agent/v1/tasks")).size(), 2u);
  EXPECT_TRUE(post(2, 1).standardOutput.ends_with("\n204"));
  const auto remaining = body(curl(server->baseUrl() + "/Agent/v1/tasks"));
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0]["InstanceId"], second);

  // The first task has left the agent's list, but its history stays: one status from each post.
  // Posts are counted as requests, so two posts with two statuses each make two, not four.
  EXPECT_EQ(server->taskStatuses(first).size(), 2u);
  EXPECT_EQ(server->taskStatusPosts().size(), 2u);
  const auto shown = body(curl(server->baseUrl() + "/__devserver/tasks"));
  // The development listing still shows the finished task at index 0. Its statuses are 1 and then
  // 2, so index 1 holds the 2.
  EXPECT_EQ(shown[0]["statuses"][1]["InstanceState"], 2);
}

// The run script sets a credential in the clear; the agent is served it encrypted for its
// certificate, as a thumbprint-prefixed RSA-OAEP block of UTF-16LE that openssl opens with the
// agent's key.
TEST_F(DevServerTest, ACredentialSetInTheClearIsServedEncryptedForTheAgentCertificate) {
  const std::string id = "A1B2C3D4-0000-4000-8000-000000000009";
  const auto url = server->baseUrl() + "/__devserver/credentials/" + id;
  const auto post = [&](const std::string& body) {
    return curl(url, {"-H", "Content-Type: application/json", "--data", body}).standardOutput;
  };
  const std::string credential = R"({"UserName": "ada", "Password": "abc\u00e9"})";
  // The body is valid, so the 409 comes only from the missing certificate; the same body is
  // accepted once one is set.
  EXPECT_EQ(post(credential), "{\"Message\":\"no agent certificate to encrypt for\"}\n409");
  const auto agent = server->authority().issue("agent", {"DNS:agent.test"});
  ASSERT_TRUE(agent) << agent.error();
  server->setAgentCertificate(agent->certificate);
  // An empty body, an array, a missing password and a password that is not a string: each must be
  // refused although a certificate is now set.
  const std::vector<std::string> refused{"", "[]", R"({"UserName": "ada"})",
                                         R"({"UserName": "ada", "Password": 1})"};
  for (const auto& body : refused) EXPECT_EQ(post(body), "\n400") << body;
  EXPECT_EQ(post(credential), "\n204");

  auto served = curl(server->baseUrl() + "/Agent/v1/credentials/" + id).standardOutput;
  served.resize(served.rfind('\n'));
  const auto json = nlohmann::json::parse(served);
  EXPECT_EQ(json["UserName"], "ada");
  const auto decoded =
      platform::runCommand({"openssl", "base64", "-d", "-A"},
                           {.standardInput = json["PasswordBase64Cms"].get<std::string>()});
  ASSERT_TRUE(decoded && decoded->exitedWith(0));
  const auto& bytes = decoded->standardOutput;
  // Byte 0 holds the thumbprint's length, 20, bytes 1 to 20 hold the SHA-1 thumbprint, and the
  // encrypted block starts at byte 21. More than 21 bytes means that the block is not empty.
  ASSERT_GT(bytes.size(), 21u);
  EXPECT_EQ(bytes[0], 20);
  const auto fingerprint = platform::runCommand(
      {"openssl", "x509", "-in", agent->certificate.string(), "-noout", "-fingerprint", "-sha1"});
  ASSERT_TRUE(fingerprint);
  std::string hex;
  // Builds the text openssl prints: upper-case pairs with colons between them and a newline after
  // the twentieth. The cast keeps bytes above 127 from being formatted as negative numbers.
  for (std::size_t i = 1; i < 21; ++i)
    hex += fmt::format("{:02X}{}", static_cast<unsigned char>(bytes[i]), i < 20 ? ":" : "\n");
  EXPECT_EQ(fingerprint->standardOutput, "sha1 Fingerprint=" + hex);
  const auto opened =
      platform::runCommand({"openssl", "pkeyutl", "-decrypt", "-inkey", agent->privateKey.string(),
                            "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1"},
                           {.standardInput = bytes.substr(21)});
  ASSERT_TRUE(opened && opened->exitedWith(0)) << (opened ? opened->standardError : "");
  // Four characters of two bytes each, low byte first, make 8 bytes. The length is passed because
  // the text contains zero bytes, and a plain C string would end after the "a".
  EXPECT_EQ(opened->standardOutput, std::string("a\0b\0c\0\xe9\0", 8));
  // An id with no credential is answered with JSON null and 200, not with 404.
  EXPECT_EQ(curl(server->baseUrl() + "/Agent/v1/credentials/B1B2C3D4-0000-4000-8000-00000000000A")
                .standardOutput,
            "null\n200");
}
