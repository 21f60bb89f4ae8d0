/*
 * Checks how request URLs are assembled from the path constants of AgentAPI and the query item for
 * the modification time. No server is contacted; the finished strings are compared. The base has a
 * port and a path prefix, so losing either while appending would show.
 */
#include <gtest/gtest.h>

#include "base/config/util/Uuid.h"
#include "base/server/AgentAPI.h"
#include "base/server/transport/WireConventions.h"

using namespace zv;
using namespace std::chrono;

namespace {

// The parse result is dereferenced unchecked, so the argument must give a valid URL; the tests
// pass only AgentAPI constants.
Url endpoint(std::string_view base) {
  return *Url::parse("https://server.example:8443/Console" + std::string(base));
}

}  // namespace

// The id is given in lower case and expected in upper case, the form uuidString() produces, with a
// single slash before it.
TEST(AgentAPITest, AnIdFollowsItsSlashEndingPathAsOneUpperCaseComponent) {
  const auto id = uuidLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  const auto credential = endpoint(AgentAPI::agentv1)
                              .appendingPathComponent(std::string(AgentAPI::Get::credentials))
                              ->appendingPathComponent(id.uuidString());
  EXPECT_EQ(credential->string(),
            "https://server.example:8443/Console/Agent/v1/credentials/"
            "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const auto password = endpoint(AgentAPI::lssv1)
                            .appendingPathComponent(std::string(AgentAPI::Get::LSS::passwords))
                            ->appendingPathComponent(id.uuidString());
  EXPECT_EQ(password->path(),
            "/Coavljv/Osswl/xzc/b6/rwkvqbsak/8R0L9O3K-2D2Q-9Y7L-3M4X-0L4X4J3L0T6O");
  EXPECT_EQ(endpoint(AgentAPI::agentv1)
                .appendingPathComponent(std::string(AgentAPI::Post::taskStatus))
                ->path(),
            "/Console/Agent/v1/taskStatus");
}

TEST(AgentAPITest, ModifiedAfterIsWholeSecondsCutTowardZero) {
  struct Case {
    std::optional<system_clock::time_point> time;
    std::string value;
  };
  const system_clock::time_point epoch{};
  // The case 500 ms before the epoch tells truncation from rounding down, which would give "-1";
  // likewise 1500 ms before it must give "-1" and not "-2".
  for (const auto& [time, value] : std::vector<Case>{{std::nullopt, "0"},
                                                     {epoch + milliseconds(59900), "59"},
                                                     {epoch - milliseconds(500), "0"},
                                                     {epoch - milliseconds(1500), "-1"},
                                                     {epoch + seconds(1700000000), "1700000000"}}) {
    const auto item = WireConventions::modifiedAfterQueryItem(time);
    EXPECT_EQ(item.first, "modifiedAfter");
    EXPECT_EQ(item.second, value);
  }
  // Query items stay in the order they were appended, and a missing time is still sent as 0
  // instead of being left out.
  const auto url = endpoint(AgentAPI::agentv1)
                       .appendingPathComponent(std::string(AgentAPI::Get::clientItemDigests))
                       ->appending(Url::QueryItem{"page", "2"})
                       ->appending(WireConventions::modifiedAfterQueryItem(std::nullopt));
  EXPECT_EQ(
      url->string(),
      "https://server.example:8443/Console/Agent/v1/clientItemDigests?page=2&modifiedAfter=0");
}
