/*
 * Checks how a security rating filter answers when a test server rates a program, and what it
 * falls back to when no usable rating arrives. The fixture rates one file's SHA-1 at 3, registers
 * a web client that points at the server, and builds filters from XML. Most cases pick the
 * time-out and failure results so that taking the wrong path would give the opposite answer.
 */
#include <gtest/gtest.h>

#include "base/server/transport/SessionManager.h"
#include "base/server/transport/tests/ServerTestFixture.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/contracts/TypeLoader.h"
#include "enforcement/policy/filters/SecurityRatingFilterContract.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "testing/support/TempDir.h"

namespace {

// The client sends this text as the whole Authorization header, with no scheme in front, and the
// server is set up with the same one.
constexpr const char* kToken = "bearer-token-for-tests";

class SecurityRatingFilterTest : public transport_tests::ServerTestFixture {
 protected:
  void SetUp() override {
    ServerTestFixture::SetUp();
    file = root / "/opt/rated/tool";
    testing_support::writeFile(file, "rated program\n");
    process =
        qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, ::getpid(), file.string());
    ASSERT_TRUE(process);
    // A SHA-1 is 20 bytes, so its Base64 is 28 characters and gets no line break.
    hash = qel::QELHelperMethods::base64StringFromHex(*process->fileInfo->SHA1());
    server->setReputations({{hash, 3}}, kToken);
    useServer(server->baseUrl(), true);
  }
  void TearDown() override {
    qel::ServiceContainer::registerService<qel::IWebClient>(nullptr);
    ServerTestFixture::TearDown();
  }

  // Replaces the registered web client, so a test can switch server settings midway. The lambda
  // shares ownership of the snapshot, which keeps it alive as long as the client.
  void useServer(const std::string& baseUrl, bool validate) {
    auto snapshot = std::make_shared<qel::PolicySnapshot>();
    snapshot->values.baseUrl = baseUrl;
    snapshot->values.validateServerCertificate = validate;
    qel::ServiceContainer::registerService<qel::IWebClient>(std::make_shared<qel::QELWebClient>(
        [snapshot] { return snapshot; }, [] { return std::optional<std::string>(kToken); }));
  }

  // The result arguments are 0 for a match, 1 for no match and 2 to throw. The default time-out of
  // 500 ms counts as one second, the lower bound.
  static std::shared_ptr<const qel::SecurityRatingFilterContract> filter(
      int level, int timeoutResult, int failureResult, const std::string& systemId = "RS-1",
      int timeout = 500) {
    const auto xml = fmt::format(
        "<SecurityRatingFilterContract "
        "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\">"
        "<sdcac:ItemId>RATING</sdcac:ItemId><SecurityRatingSystemId>{}</SecurityRatingSystemId>"
        "<RatingLevel>{}</RatingLevel><Timeout>{}</Timeout><TimeoutResult>{}</TimeoutResult>"
        "<FailureResult>{}</FailureResult></SecurityRatingFilterContract>",
        systemId, level, timeout, timeoutResult, failureResult);
    auto built =
        qel::buildContract<qel::SecurityRatingFilterContract>(xml, qel::ReferenceScope::none());
    // An ASSERT cannot be used here, because it needs a function that returns void.
    EXPECT_TRUE(built && *built);
    return built && *built ? *built : nullptr;
  }

  testing_support::LogCapture log;
  std::filesystem::path file;
  std::shared_ptr<qel::QELProcInfo> process;
  std::string hash;
};

TEST_F(SecurityRatingFilterTest, TheServerRatingDecides) {
  // With rating 3, level 3 matches although both fallbacks say no match; level 2 below fails
  // although both say match. So neither answer can come from a fallback.
  EXPECT_TRUE(filter(3, 1, 1)->doesFilterApply(*process, false));
  EXPECT_FALSE(filter(2, 0, 0)->doesFilterApply(*process, false));
  const auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  const auto& request = requests.back();
  EXPECT_EQ(request.path, "/Agent/v1/reputations/first");
  EXPECT_EQ(request.header("Authorization"), kToken);
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["RatingSystemId"], "RS-1");
  EXPECT_EQ(body["RequestHashes"][0]["ResourceHashBase64"], hash);
  EXPECT_FALSE(log->contains(kToken));

  // An empty system id sends nothing.
  server->clearRequests();
  EXPECT_TRUE(filter(3, 1, 0, "")->doesFilterApply(*process, false));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(SecurityRatingFilterTest, FailuresAndTimeOutsAnswerTheirConfiguredResults) {
  // A stall is a time-out: 0 matches, 1 does not, 2 ends the evaluation.
  server->injectFault("/Agent/v1/reputations", {.kind = devserver::Fault::Kind::Stall});
  // Time-out and failure results are opposites in this pair, so a stall handled as a failure would
  // flip both answers.
  EXPECT_TRUE(filter(3, 0, 1)->doesFilterApply(*process, false));
  EXPECT_FALSE(filter(3, 1, 0)->doesFilterApply(*process, false));
  EXPECT_THROW(filter(3, 2, 0)->doesFilterApply(*process, false), std::runtime_error);
  server->clearFaults();

  // Garbage, a server error, an unknown hash and a wrong token are failures, never rating 0.
  for (const auto& fault :
       {devserver::Fault{.kind = devserver::Fault::Kind::Garbage},
        devserver::Fault{.kind = devserver::Fault::Kind::Status, .status = 500}}) {
    server->injectFault("/Agent/v1/reputations", fault);
    EXPECT_TRUE(filter(0, 1, 0)->doesFilterApply(*process, false));
    // A failure read as rating 0 would match level 0 and answer true here; the failure result 1
    // makes it false.
    EXPECT_FALSE(filter(0, 0, 1)->doesFilterApply(*process, false));
    server->clearFaults();
  }
  server->setReputations({}, kToken);
  EXPECT_FALSE(filter(0, 0, 1)->doesFilterApply(*process, false));
  server->setReputations({{hash, 3}}, "another token");
  // The hash is rated 3 again, so only the refused token can make this false.
  EXPECT_FALSE(filter(3, 0, 1)->doesFilterApply(*process, false));
  // Restores the good token, so that the next cases can fail only because of the certificate.
  server->setReputations({{hash, 3}}, kToken);

  // A server whose certificate does not chain to a trusted authority is refused, unless the
  // configuration turns validation off.
  setTrustBundle("");
  zv::SessionManager::shared().setSettings({});
  EXPECT_FALSE(filter(3, 0, 1)->doesFilterApply(*process, false));
  useServer(server->baseUrl(), false);
  // Same filter arguments as the refused case above; only the validation switch differs.
  EXPECT_TRUE(filter(3, 0, 1)->doesFilterApply(*process, false));
}

// Division drops the remainder, so 2500 ms gives 2 seconds, and the result is then held between 1
// and 10.
TEST(SecurityRatingTimeoutTest, MillisecondsClampToOneToTenSeconds) {
  for (const auto& [milliseconds, seconds] :
       std::vector<std::pair<int, int>>{{0, 1}, {500, 1}, {2500, 2}, {10000, 10}, {60000, 10}}) {
    qel::SecurityRatingFilterContract filter;
    filter.Timeout = milliseconds;
    EXPECT_EQ(filter.getTimeoutInSeconds(), seconds) << milliseconds;
  }
}

}  // namespace
