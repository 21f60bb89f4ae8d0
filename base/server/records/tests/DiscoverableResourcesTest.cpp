/*
 * Checks resource discoveries from three sides: the exact JSON text and its decoding, the decoding
 * of a whole reply as an array, and the reading and setting of the discovery XML. The first two
 * work from one golden text, altered in memory for each case. The last also checks that each XML
 * text that cannot be read yields nothing and leaves exactly one debug line.
 */
#include <gtest/gtest.h>

#include "base/server/records/DiscoverableResources.h"
#include "base/server/transport/JsonCoding.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using nlohmann::json;

namespace {

// The keys stand in the order toJson sets them, since the comparison is on text; the quotes inside
// the XML are escaped as JSON requires.
const std::string kGoldenResources =
    R"({"$type":"http://schemas.velmora.com/dc/Agent/ResourceDiscovery/:DiscoverableResources",)"
    R"("ResourceDiscoveryId":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
    R"("AgentResourceDiscoveryId":"11111111-2222-4333-8444-555555555555",)"
    R"("Resources":[{"$type":"http://schemas.velmora.com/dc/Agent/ResourceDiscovery/:DiscoverableResource",)"
    R"("ResourceId":"66666666-7777-4888-9999-AAAAAAAAAAAA",)"
    R"("DiscoveryXml":"<FileLocation Path=\"/Applications\"/>"}]})";

DiscoverableResources sampleResources() {
  return DiscoverableResources(
      uuidLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
      uuidLiteral("11111111-2222-4333-8444-555555555555"),
      {DiscoverableResource(uuidLiteral("66666666-7777-4888-9999-aaaaaaaaaaaa"),
                            R"(<FileLocation Path="/Applications"/>)")});
}

}  // namespace

TEST(DiscoverableResourcesTest, GoldenJsonBothWays) {
  EXPECT_EQ(sampleResources().toJson().dump(), kGoldenResources);

  auto fromServer = json::parse(kGoldenResources);
  // Neither a foreign "$type" nor one of the wrong type, 42, may disturb decoding, and an unknown
  // key is passed over.
  fromServer["$type"] = "http://elsewhere.example/:Whatever";
  fromServer["Resources"][0]["$type"] = 42;
  fromServer["Unknown"] = true;
  auto decoded = DiscoverableResources::fromJson(fromServer);
  ASSERT_TRUE(decoded) << decoded.error().description();
  EXPECT_EQ(*decoded, sampleResources());
  // The namespace comes from the type itself, so the foreign "$type" leaves no trace.
  EXPECT_EQ(decoded->dataContractNamespace(),
            "http://schemas.velmora.com/dc/Agent/ResourceDiscovery/:DiscoverableResources");
  EXPECT_EQ(decoded->resources()[0].dataContractNamespace(),
            "http://schemas.velmora.com/dc/Agent/ResourceDiscovery/:DiscoverableResource");
}

TEST(DiscoverableResourcesTest, RepliesDecodeAsArraysAndFailAsAWhole) {
  // The reply is an array of discoveries, so the vector itself must meet the decoding concept that
  // JsonCoding works with.
  static_assert(JsonDecodable<std::vector<DiscoverableResources>>);
  using Coding = JsonCoding<std::vector<DiscoverableResources>>;
  EXPECT_TRUE(Coding::decode(json::array())->empty());

  // An empty resource list is valid; this record also serves below as the good neighbour of each
  // bad one.
  auto noResources = json::parse(kGoldenResources);
  noResources["Resources"] = json::array();
  auto decoded = Coding::decode(json::array({noResources}));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE((*decoded)[0].resources().empty());

  for (const auto& [pointer, value] : std::vector<std::pair<std::string, json>>{
           {"/ResourceDiscoveryId", "not-a-guid"},
           {"/AgentResourceDiscoveryId", nullptr},
           {"/Resources", json::object()},
           {"/Resources/0/ResourceId", "{66666666-7777-4888-9999-AAAAAAAAAAAA}"},
           {"/Resources/0/DiscoveryXml", 5}}) {
    // A fresh copy each time, so that only the value at the pointer is wrong;
    // "/Resources/0/ResourceId" reaches into the first resource.
    auto bad = json::parse(kGoldenResources);
    bad[json::json_pointer(pointer)] = value;
    // The good record comes first, which shows that one bad record fails the whole reply and not
    // just itself.
    EXPECT_FALSE(Coding::decode(json::array({noResources, bad}))) << pointer;
  }
  auto missing = json::parse(kGoldenResources);
  // Unlike an empty list, a missing one is refused.
  missing.erase("Resources");
  EXPECT_FALSE(DiscoverableResources::fromJson(missing));
}

TEST(DiscoverableResourcesTest, DiscoveryXmlIsReadAsOneElement) {
  DiscoverableResource resource(Uuid::random(), "<Discovery/>");
  auto element = resource.discoveryElement();
  ASSERT_TRUE(element);
  EXPECT_EQ(element->rootElement()->localName(), "Discovery");
  EXPECT_TRUE(element->rootElement()->childElements().empty());

  auto other = XmlDocument::parse(R"(<Files><Path>/Applications</Path></Files>)").value();
  resource.setDiscoveryElement(other.rootElement());
  // Serializing the root gives back the same text as was parsed, with no XML declaration or added
  // white space.
  EXPECT_EQ(resource.discoveryXml(), "<Files><Path>/Applications</Path></Files>");
  resource.setDiscoveryElement(std::nullopt);
  EXPECT_EQ(resource.discoveryXml(), "");

  // Server text: an entity bomb and a hostile depth are refused by the reader's limits.
  std::string bomb = "<!DOCTYPE d [<!ENTITY e0 'lol'>";
  // Each entity holds ten references to the one before, so e9 would expand to 10^9 copies of
  // "lol", about 3 GB of text.
  for (int i = 1; i <= 9; ++i)
    bomb += "<!ENTITY e" + std::to_string(i) + " '" +
            [&] {
              std::string ten;
              for (int j = 0; j < 10; ++j) ten += "&e" + std::to_string(i - 1) + ";";
              return ten;
            }() +
            "'>";
  bomb += "]><Discovery a='&e9;'>&e9;</Discovery>";
  std::string deep;
  // 100000 nested elements, well-formed but far deeper than the reader accepts.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  testing_support::LogCapture log;
  // The first three are not well-formed: an unclosed element, two roots and bare text.
  for (const std::string& text : {std::string("<Discovery>"), std::string("<a/><b/>"),
                                 std::string("not xml"), bomb, deep}) {
    // Cleared for each text, so the count of one below belongs to this parse alone.
    log->clear();
    // The message shows only the first 80 characters, because the nested text alone is 700000
    // long.
    EXPECT_FALSE(DiscoverableResource(Uuid::random(), text).discoveryElement())
        << text.substr(0, 80);
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u) << text.substr(0, 80);
    EXPECT_EQ(lines[0].level, platform::LogLevel::Debug);
    EXPECT_EQ(lines[0].category, "resourcediscovery");
    EXPECT_TRUE(lines[0].message.starts_with("Error parsing discovery XML: ")) << lines[0].message;
  }
}
