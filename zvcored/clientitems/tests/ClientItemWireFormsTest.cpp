/*
 * Checks the JSON form of items and digests in both directions: text is parsed, read with
 * fromJson() or as an array through JsonCoding, and written again with toJson(). Written forms are
 * compared as text, so the order of keys and the case of ids count as well as the values. A single
 * unreadable element makes its whole array fail.
 */
#include <gtest/gtest.h>

#include "base/server/transport/JsonCoding.h"
#include "zvcored/clientitems/ClientItem2.h"
#include "zvcored/clientitems/ClientItemDigest.h"

using namespace zv;

namespace {

const std::string kItemType = "http://schemas.velmora.com/dc/Agent/ClientItems/:ClientItem2";
const std::string kDigestType = "http://schemas.velmora.com/dc/Agent/ClientItems/:ClientItemDigest";

nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

}  // namespace

TEST(ClientItemWireFormsTest, AFullItemRoundTripsWithItsKeysInOrder) {
  // DetachedSignatures stands last, after Xml, which is not alphabetical order. The parsed JSON
  // value keeps its keys sorted, so the order compared below can come only from toJson().
  const std::string golden = R"({"$type":")" + kItemType +
                             R"(","ClientClassId":"11111111-2222-3333-4444-555555555555",)"
                             R"("Hash":"h1","ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",)"
                             R"("SubTypeId":"66666666-7777-8888-9999-000000000000",)"
                             R"("TypeId":"84296579-224E-4919-BA98-ABF3F3616AF9",)"
                             R"("Xml":"<a/>","DetachedSignatures":["s1","s2"]})";
  const auto item = ClientItem2::fromJson(parse(golden));
  ASSERT_TRUE(item) << item.error().description();
  EXPECT_EQ(item->itemId, *Uuid::parse("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
  EXPECT_EQ(item->detachedSignatures, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(item->toJson().dump(), golden);
}

TEST(ClientItemWireFormsTest, AbsentFieldsAreLeftOutAndLowerCaseIdsAreWrittenUpperCase) {
  // A null counts as an absent field, a key that is not known is passed over, and a foreign type
  // name does no harm: the item's own type name is written whatever came in.
  const auto item = ClientItem2::fromJson(
      parse(R"({"$type":"other","ItemId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","Hash":"h",)"
            R"("Xml":null,"DetachedSignatures":null,"TypeId":null,"Extra":1})"));
  ASSERT_TRUE(item) << item.error().description();
  EXPECT_FALSE(item->xml);
  EXPECT_FALSE(item->detachedSignatures);
  EXPECT_EQ(item->toJson().dump(),
            R"({"$type":")" + kItemType +
                R"(","Hash":"h","ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"})");

  // An empty list of signatures is kept apart from no list at all, which a null above stands for.
  const auto empty = ClientItem2::fromJson(parse(
      R"({"ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","Hash":"h","DetachedSignatures":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->detachedSignatures, std::vector<std::string>{});
}

TEST(ClientItemWireFormsTest, UnreadableItemsMakeTheWholeArrayUnreadable) {
  const std::string good = R"({"ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","Hash":"h"})";
  // In order: no hash, no id, an id in braces, a number for the XML, a type id that is no UUID, a
  // signature that is no string, and a value that is no object. An optional field may be absent or
  // null, but a wrong value in it is an error.
  const std::string bad[] = {
      R"({"ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"})",
      R"({"Hash":"h"})",
      R"({"ItemId":"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}","Hash":"h"})",
      R"({"ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","Hash":"h","Xml":5})",
      R"({"ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","Hash":"h","TypeId":"x"})",
      R"({"ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","Hash":"h","DetachedSignatures":[1]})",
      R"("text")",
  };
  // The good item decodes alone, so each failure in the loop is owed to the bad element beside it.
  EXPECT_TRUE(JsonCoding<std::vector<ClientItem2>>::decode(parse("[" + good + "]")));
  for (const auto& text : bad) {
    EXPECT_FALSE(ClientItem2::fromJson(parse(text))) << text;
    EXPECT_FALSE(JsonCoding<std::vector<ClientItem2>>::decode(parse("[" + good + "," + text + "]")))
        << text;
  }
}

TEST(ClientItemWireFormsTest, DigestsRoundTripAndNeedBothKeys) {
  // In a digest the item id comes before the hash, the other way round from an item.
  const std::string golden = R"({"$type":")" + kDigestType +
                             R"(","ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","Hash":"h"})";
  // The type name may be missing on reading, but the form written below has it.
  const auto digests = JsonCoding<std::vector<ClientItemDigest>>::decode(
      parse(R"([{"Hash":"h","ItemId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}])"));
  ASSERT_TRUE(digests) << digests.error();
  ASSERT_EQ(digests->size(), 1u);
  EXPECT_EQ(digests->front().toJson().dump(), golden);
  EXPECT_EQ(ClientItemDigest::fromJson(parse(golden)), digests->front());
  EXPECT_FALSE(
      ClientItemDigest::fromJson(parse(R"({"ItemId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"})")));
  EXPECT_FALSE(ClientItemDigest::fromJson(parse(R"({"Hash":"h"})")));
}

TEST(ClientItemWireFormsTest, DescriptionsNameTheRecordAndItsFields) {
  const ClientItemDigest digest{*Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), "h"};
  EXPECT_EQ(digest.description(), "Client Item Digest\nnamespace: " + kDigestType +
                                      "\nitemId: AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\nhash: h");
  // Only the id and the hash are set, so the description must cope with every optional field being
  // empty.
  const ClientItem2 item{.itemId = digest.itemId, .hash = "h"};
  EXPECT_EQ(item.description().rfind("Client Item 2\nnamespace: ", 0), 0u);
}
