/*
 * Checks the envelope that an XmlEvent builds around an inventory body: its elements, their order
 * and namespaces, and what is copied when. Every encoding is a tree of its own, while the event
 * goes on following the body element it was given. A signature set on the event appears in the
 * encodings made after that.
 */
#include <gtest/gtest.h>

#include "base/config/names/DataLoadingType.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "base/server/events/tests/EventTestAgent.h"
#include "base/server/events/tests/EventXmlMatchers.h"

using namespace zv;
using events_test::kAgent;
using zv::testing::sameXml;

namespace {

const Uuid kEvent = uuidLiteral("a1b2c3d4-e5f6-4789-9abc-def012345678");
const Uuid kPlatform = uuidLiteral("2f0b3a61-1c9e-4b7a-9a53-7e1d0c5b8a42");
const Uuid kPolicy = uuidLiteral("0badc0de-0000-4000-8000-000000000001");

}  // namespace

TEST(XmlEventTest, TheEnvelopeCarriesTheIdsTheSignaturePlaceAndACopyOfTheBody) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  const XmlEvent event(kEvent, AgentIdentifier(kAgent), kPlatform, DataLoadingType::defaultType(),
                       kPolicy, inventory.element());
  const auto envelope = event.encodedAsXMLElement();
  ASSERT_TRUE(envelope);
  // The target id is that of the data loading type handed to the event, so it is taken from there
  // rather than spelled out.
  const std::string target = DataLoadingType::defaultType().uuidString();
  EXPECT_TRUE(sameXml(
      *envelope,
      "<XmlEvent xmlns='http://schemas.velmora.com/dc/Agent/Events/' "
      "xmlns:sdca='http://schemas.velmora.com/dc/Agent/' "
      "xmlns:arr='http://schemas.microsoft.com/2003/10/Serialization/Arrays' "
      "xmlns:i='http://www.w3.org/2001/XMLSchema-instance' "
      "xmlns:mss='http://schemas.microsoft.com/2003/10/Serialization/'>"
      "<AgentId>3F2504E0-4F89-11D3-9A0C-0305E82C3301</AgentId>"
      "<EventId>A1B2C3D4-E5F6-4789-9ABC-DEF012345678</EventId>"
      "<PlatformId>2F0B3A61-1C9E-4B7A-9A53-7E1D0C5B8A42</PlatformId>"
      "<PolicyId>0BADC0DE-0000-4000-8000-000000000001</PolicyId><Signature/>"
      "<EventXml><body xmlns='' agentId='{3F2504E0-4F89-11D3-9A0C-0305E82C3301}'><params/>"
      "<inventory><resources><resourceItem ref='1' guid='{3F2504E0-4F89-11D3-9A0C-0305E82C3301}'>"
      "<resource><resourceTypeGuid>{493435F7-3B17-4C4C-B07F-C23E7AB7781F}</resourceTypeGuid>"
      "</resource></resourceItem></resources></inventory></body></EventXml>"
      "<TargetId>" +
          target + "</TargetId></XmlEvent>"));

  std::vector<std::string> names;
  for (const auto& child : envelope->childElements()) names.push_back(child.name());
  EXPECT_EQ(names, (std::vector<std::string>{"AgentId", "EventId", "PlatformId", "PolicyId",
                                             "Signature", "EventXml", "TargetId"}));
  const auto body = envelope->firstChildElement("EventXml")->childElements().front();
  // The body's empty xmlns takes it out of the envelope's default namespace. TargetId, which
  // follows it, must still be inside that namespace, so the reset may not leak past the body.
  EXPECT_EQ(body.node().namespaceUri(), std::nullopt);
  EXPECT_EQ(envelope->firstChildElement("TargetId")->node().namespaceUri(),
            "http://schemas.velmora.com/dc/Agent/Events/");
}

// The body is copied at the moment of encoding, not when the event is constructed. A resource
// added later therefore appears in the next encoding but not in one already made.
TEST(XmlEventTest, EachEncodingIsNewAndLaterChangesToTheBodyDoNotReachIt) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  XmlEvent event(kEvent, kAgent, kPlatform, DataLoadingType::resourceDiscovery(), kPolicy,
                 inventory.element());
  const auto first = event.encodedAsXMLElement();
  const auto second = event.encodedAsXMLElement();
  // Equal text from separate trees: changing one encoding cannot alter the other.
  EXPECT_FALSE(first->isInSameTree(*second));
  EXPECT_EQ(first->serialize(), second->serialize());

  inventory.addResource("later", ResourceType::file(), std::string("added afterwards"));
  EXPECT_EQ(event.encodedAsXMLElement()->serialize().find("added afterwards") != std::string::npos,
            true);
  EXPECT_EQ(first->serialize().find("added afterwards"), std::string::npos);

  auto wrapper = XmlWrapper::make("<x>1</x>");
  ASSERT_TRUE(wrapper);
  event.setSignature(*wrapper);
  // The wrapped XML is carried as the text of the Signature element, not as child elements, so
  // text() gives back the whole markup.
  EXPECT_EQ(event.encodedAsXMLElement()->firstChildElement("Signature")->text(), "<x>1</x>");
  // A wrapper needs well-formed XML with a root element; an unclosed tag and bare text both give
  // nothing.
  EXPECT_FALSE(XmlWrapper::make("<x>"));
  EXPECT_FALSE(XmlWrapper::make("text only"));
}
