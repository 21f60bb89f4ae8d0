/*
 * Checks that a resource's associations hold one element per target, whether the target is named
 * by guid or by reference number. Each indexing with an association type gives a handle on the
 * same XML element, so adds and removals made through one handle have to be respected by the
 * others. The last test drives the underlying element map with a broken query.
 */
#include <gtest/gtest.h>

#include "base/server/events/InventoryEvent.h"
#include "base/server/events/tests/EventTestAgent.h"
#include "base/server/events/tests/EventXmlMatchers.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using events_test::kAgent;
using zv::testing::sameXml;

namespace {

const Uuid kMembership = uuidLiteral("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
const Uuid kMember = uuidLiteral("12345678-9abc-def0-1234-56789abcdef0");

size_t associationCount(const XmlElement& element) {
  return element.select("resourceAssociation")->size();
}

}  // namespace

TEST(ResourceAssociationsTest, OneElementPerTargetWhicheverViewAddsIt) {
  InventoryEvent event{AgentIdentifier(kAgent)};
  auto group = event.addResource("group", ResourceType::localUserGroup(), std::string("staff"));
  auto& children = group.resourceData().childResourceAssociations();
  auto first = children[kMembership];
  first.addAssociation(kMember);
  first.addAssociation(kMember);
  children[kMembership].addAssociation(kMember);
  // Added through a fresh handle and then again through the older one below, which must notice it
  // in the tree. Five adds thus leave two elements.
  children[kMembership].addAssociation(1);
  first.addAssociation(1);

  EXPECT_EQ(associationCount(first.element()), 2u);
  EXPECT_TRUE(sameXml(group.resourceData().element(),
                      "<resourceData><childResourceAssociations>"
                      "<resourceAssociations guid='AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE'>"
                      "<resourceAssociation resourceGuid='12345678-9ABC-DEF0-1234-56789ABCDEF0'/>"
                      "<resourceAssociation resourceReference='1'/>"
                      "</resourceAssociations></childResourceAssociations></resourceData>"));

  // Parent and child associations are kept apart, so the same type id leads to different elements.
  auto parents = group.resourceData().parentResourceAssociations()[kMembership];
  EXPECT_NE(parents.element(), first.element());
}

TEST(ResourceAssociationsTest, RemovingForgetsAndAddingAgainAppendsAtTheEnd) {
  InventoryEvent event{AgentIdentifier(kAgent)};
  auto& parents = event.thisResource().resourceData().parentResourceAssociations();
  auto kind = parents[kMembership];
  kind.addAssociation(kMember);
  kind.addAssociation(7);
  // Removing a target that is not there changes nothing and is no error.
  kind.removeAssociation(uuidLiteral("00000000-0000-0000-0000-000000000001"));
  kind.removeAssociation(8);
  EXPECT_EQ(associationCount(kind.element()), 2u);

  parents[kMembership].removeAssociation(kMember);
  EXPECT_EQ(associationCount(kind.element()), 1u);
  // The element was first and reference 7 second; after removal and a new add it stands behind 7.
  kind.addAssociation(kMember);
  const auto all = kind.element().select("resourceAssociation");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->back().attribute("resourceGuid"), kMember.uuidString());
  kind.removeAssociation(7);
  EXPECT_EQ(associationCount(kind.element()), 1u);

  // Two handles take turns on one target, so neither may trust what it last did itself: the
  // element that kind removes was added by other.
  auto other = parents[kMembership];
  other.removeAssociation(kMember);
  other.addAssociation(kMember);
  kind.removeAssociation(kMember);
  EXPECT_EQ(associationCount(kind.element()), 0u);
}

TEST(ResourceAssociationsTest, AFailingLookupIsLoggedAndCountsAsNotFound) {
  testing_support::LogCapture log;
  auto parent = XmlElement::create("parent");
  // The stray bracket ends up in the XPath and makes it invalid. The lookup then returns nothing
  // and the removal false, with the query text in the log.
  EventXMLElementMap<int> broken(parent, "child[", "ref");
  EXPECT_FALSE(broken.lookup(3));
  EXPECT_FALSE(broken.removeChild(3));
  EXPECT_TRUE(
      log->contains("Error during XPath query in EventXMLElementMap<Int>.lookup(childKey:): xsl = "
                    "child[[@ref='3'], error = "));
}
