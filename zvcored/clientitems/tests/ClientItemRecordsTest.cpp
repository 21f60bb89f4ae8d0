/*
 * Checks, with neither server nor database, how an item sent by the server becomes a stored row
 * and how a row becomes a summary. The conversion sets both hashes and the time; the summary reads
 * the name out of the row's XML and turns the stored milliseconds into a clock time.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zvcored/clientitems/ClientItem.h"
#include "zvcored/clientitems/ClientItem2.h"
#include "zvcored/clientitems/ClientItemPassword.h"
#include "zvcored/clientitems/StoredItemSummary.h"

using namespace zv;

namespace {

const Uuid kId = *Uuid::parse("AAAAAAAA-0000-0000-0000-00000000000A");

// The item id and the name sit in prefixed elements below a root without a namespace, so the name
// is found only if the prefix is followed.
const char* kPolicyXml =
    R"(<ApplicationControlPolicy xmlns:sdcac="http://schemas.velmora.com/dc/Agent/ClientItems/">)"
    R"(<sdcac:ItemId>aaaaaaaa-0000-0000-0000-00000000000a</sdcac:ItemId>)"
    R"(<sdcac:Name>Allow tools</sdcac:Name></ApplicationControlPolicy>)";

}  // namespace

TEST(ClientItemRecordsTest, AWireItemIsStoredWithItsHashTwiceNotEnabledAtAWholeSecond) {
  const ClientItem2 wire{.itemId = kId,
                         .typeId = Uuid::random(),
                         .xml = "<x/>",
                         .hash = "h1",
                         .detachedSignatures = std::vector<std::string>{"sig"}};
  const auto stored = ClientItem::from(wire);
  EXPECT_EQ(stored.itemId, kId);
  EXPECT_EQ(stored.typeId, wire.typeId);
  EXPECT_EQ(stored.serverHash, "h1");
  EXPECT_EQ(stored.clientHash, "h1");
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.lastModifiedTimeAsMillisecondsSince1970 % 1000, 0);
  EXPECT_GT(stored.lastModifiedTimeAsMillisecondsSince1970, 1'600'000'000'000);

  // Changes nothing but the flag, to show that it takes part in comparing rows.
  auto enabled = stored;
  enabled.enabled = true;
  EXPECT_NE(enabled, stored);
}

TEST(ClientItemRecordsTest, SummariesTakeTheNameFromTheXmlOrSayUnknown) {
  ClientItem stored{.itemId = kId, .lastModifiedTimeAsMillisecondsSince1970 = 1234};
  const struct {
    std::optional<std::string> xml;
    // XML that is missing and XML that cannot be read give the same name; neither stops the
    // summary from being made.
    std::string name;
  } cases[] = {{std::nullopt, "Unknown"}, {"<not xml", "Unknown"}, {kPolicyXml, "Allow tools"}};
  for (const auto& c : cases) {
    stored.xml = c.xml;
    const auto summary = clientItemSummary(stored, ClientItemSummary::Status::Summary);
    EXPECT_EQ(summary.name(), c.name);
    EXPECT_EQ(summary.itemId(), kId);
    EXPECT_EQ(summary.status(), ClientItemSummary::Status::Summary);
    EXPECT_EQ(summary.lastModified().time_since_epoch(), std::chrono::milliseconds(1234));
  }
}

// A stored time far beyond the clock's range (a row another program wrote) must not wrap
// round into a time on the other side of 1970.
TEST(ClientItemRecordsTest, StoredTimesBeyondTheClockKeepTheirSide) {
  // Only the side is checked, against a bound in 2100 and its mirror before 1970, so the exact
  // value an extreme time is cut to stays open. Turning the largest 64-bit count of milliseconds
  // into a finer unit by plain multiplication would overflow.
  const auto future = std::chrono::milliseconds(4102444800000);  // 2100
  ClientItem stored{
      .itemId = kId,
      .lastModifiedTimeAsMillisecondsSince1970 = std::numeric_limits<std::int64_t>::max()};
  EXPECT_GT(clientItemSummary(stored, ClientItemSummary::Status::Summary)
                .lastModified()
                .time_since_epoch(),
            future);
  stored.lastModifiedTimeAsMillisecondsSince1970 = std::numeric_limits<std::int64_t>::min();
  EXPECT_LT(clientItemSummary(stored, ClientItemSummary::Status::Summary)
                .lastModified()
                .time_since_epoch(),
            -future);
}

TEST(ClientItemRecordsTest, DescriptionsNameTheRecordAndNeverShowAPassword) {
  EXPECT_EQ(ClientItem{.itemId = kId}.description(),
            "Client Item\nitemId: aaaaaaaa-0000-0000-0000-00000000000a\n"
            "lastModifiedTimeAsMillisecondsSince1970: 0\nenabled: false");
  const auto password = ClientItemPassword{kId, "hash", "secret", 5}.description();
  EXPECT_EQ(password.find("secret"), std::string::npos);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the heading.
  EXPECT_EQ(password.rfind("Client Item Password\n", 0), 0u);
}
