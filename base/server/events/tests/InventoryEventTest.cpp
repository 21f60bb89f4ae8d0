/*
 * Checks the XML that an InventoryEvent builds and how its parts are found again. Resources, keys,
 * data classes and rows are handles on elements of the event's tree, so a change made through one
 * handle shows through another on the same element. The tests therefore compare either the element
 * itself, to prove that a lookup made nothing new, or its canonical form against golden text
 * through sameXml(). Reference numbers, hash keys and fallbacks for unreadable values are covered
 * as well.
 */
#include <gtest/gtest.h>

#include "base/config/util/Uuid.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/tests/EventTestAgent.h"
#include "base/server/events/tests/EventXmlMatchers.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using events_test::kAgent;
using zv::testing::sameXml;

namespace {

// The agent's id in the braced upper-case form that the body's agentId and the resource item's
// guid use.
const std::string kAgentBraced = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";

FileHash hash(const HashAlgorithm& algorithm, std::string text) {
  return FileHash(algorithm, std::move(text));
}

// The GUID of each hash key of a file resource with its Base64 text, in document order.
std::vector<std::pair<std::string, std::string>> hashKeys(const ResourceInventory& resource) {
  std::vector<std::pair<std::string, std::string>> keys;
  auto found = resource.element().select("resource/resourceTypeKeys/resourceTypeKey");
  // Both attributes are dereferenced unchecked, so the resource may hold only keys that carry a
  // guid and a Hash.
  for (const auto& key : *found) keys.emplace_back(*key.attribute("guid"), *key.attribute("Hash"));
  return keys;
}

}  // namespace

TEST(InventoryEventTest, ANewEventIsTheSkeletonWithTheAgentsOwnResourceFirst) {
  InventoryEvent event{AgentIdentifier(kAgent)};
  EXPECT_TRUE(sameXml(event.element(),
                      "<body agentId='" + kAgentBraced +
                          "'><params/><inventory><resources>"
                          "<resourceItem ref='1' guid='" +
                          kAgentBraced +
                          "'><resource><resourceTypeGuid>{493435F7-3B17-4C4C-B07F-C23E7AB7781F}"
                          "</resourceTypeGuid></resource></resourceItem>"
                          "</resources></inventory></body>"));
  // Canonical form drops an empty default namespace on a root element, so sameXml() cannot see it
  // and the serialized text is checked instead. A result of 0 from rfind at position 0 means the
  // text starts this way.
  EXPECT_EQ(event.element().serialize().rfind("<body xmlns=\"\" agentId=", 0), 0u);
  EXPECT_EQ(event.thisResource().resourceRef(), 1);
  // A resource without a name element reads as an empty name, not as an error.
  EXPECT_EQ(event.thisResource().name(), "");
  EXPECT_EQ(event.thisResource().resource().resourceType(), ResourceType::computer());
  EXPECT_EQ(event.agentId().uuidValue(), kAgent);
}

// Reference 1 belongs to the agent's own resource, so added ones count from 2. Both overloads of
// addResource draw on the same sequence.
TEST(InventoryEventTest, ReferencesGrowWhateverAddsTheResourceAndPathsAreAddedOnce) {
  InventoryEvent event{AgentIdentifier(kAgent)};
  auto user = event.addResource("S-1-5-21-1", ResourceType::localUser(), std::string("alice"));
  auto bare = event.addResource("bare", std::nullopt, std::nullopt);
  auto file = event.addResource("/bin/ls", "ls", {hash(HashAlgorithm::sha1(), "AAAA")},
                                ResourceType::file());
  // A path that is already present gives back its element with the old name and hashes; the new
  // ones are dropped. No number is used up, which is why the next resource gets 5 and not 6.
  auto again = event.addResource("/bin/ls", "other", {hash(HashAlgorithm::md5(), "BBBB")},
                                 ResourceType::file());
  auto next = event.addResource("x", ResourceType::user(), std::nullopt);

  EXPECT_EQ(user.resourceRef(), 2);
  EXPECT_EQ(bare.resourceRef(), 3);
  EXPECT_EQ(file.resourceRef(), 4);
  EXPECT_EQ(again.element(), file.element());
  EXPECT_EQ(again.name(), "ls");
  EXPECT_EQ(hashKeys(again).size(), 1u);
  EXPECT_EQ(next.resourceRef(), 5);
  EXPECT_TRUE(sameXml(bare.element(), "<resourceItem ref='3'/>"));
  EXPECT_TRUE(sameXml(file.element(),
                      "<resourceItem ref='4' populateResourceKeyData='true'><name>ls</name>"
                      "<resource><resourceTypeGuid>{018B191B-47AE-4180-9FCD-7F3CEA4F1E12}"
                      "</resourceTypeGuid><resourceTypeKeys><resourceTypeKey "
                      "guid='{2244C832-3C51-4B26-9F8B-B2DFFF449D9F}' create='true' "
                      "AlgorithmGuid='" +
                          HashAlgorithm::sha1().uuid().uuidString() +
                          "' Hash='AAAA'/></resourceTypeKeys></resource></resourceItem>"));

  // A known key decides the result: the type and name passed with it do not match alice's
  // resource, yet her element comes back unchanged.
  EXPECT_EQ(event.resource("S-1-5-21-1", ResourceType::file(), std::string("bob"))->element(),
            user.element());
  EXPECT_FALSE(event.resource("missing"));
  // Unlike a path, a plain key may be added again, and later lookups give the resource that the
  // latest add returned.
  auto replaced = event.addResource("S-1-5-21-1", std::nullopt, std::nullopt);
  EXPECT_EQ(event.resource("S-1-5-21-1")->resourceRef(), replaced.resourceRef());
}

// The first SHA-1 in a list takes the dedicated hash type and further ones are ignored. The other
// hashes take the additional types in the order they arrive, whatever their algorithm: in the
// second case SHA-256 gets the first additional type, which MD5 has in the first case. With seven
// MD5 hashes the sixth and seventh find no type left and are dropped.
TEST(InventoryEventTest, HashesGoToTheirKeyTypesByPositionAndSha1OnlyOnce) {
  const auto& extra = InventoryEvent::additionalHashResourceTypes();
  const auto hashType = ResourceType::hash().description();
  const struct {
    std::vector<FileHash> hashes;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {{hash(HashAlgorithm::md5(), "m"), hash(HashAlgorithm::sha1(), "s1"),
        hash(HashAlgorithm::sha256(), "s256"), hash(HashAlgorithm::sha384(), "s384"),
        hash(HashAlgorithm::sha512(), "s512")},
       {{extra[0].description(), "m"},
        {hashType, "s1"},
        {extra[1].description(), "s256"},
        {extra[2].description(), "s384"},
        {extra[3].description(), "s512"}}},
      {{hash(HashAlgorithm::sha256(), "a"), hash(HashAlgorithm::sha1(), "b"),
        hash(HashAlgorithm::sha1(), "ignored"), hash(HashAlgorithm::md5(), "c")},
       {{extra[0].description(), "a"}, {hashType, "b"}, {extra[1].description(), "c"}}},
      {{hash(HashAlgorithm::md5(), "1"), hash(HashAlgorithm::md5(), "2"),
        hash(HashAlgorithm::md5(), "3"), hash(HashAlgorithm::md5(), "4"),
        hash(HashAlgorithm::md5(), "5"), hash(HashAlgorithm::md5(), "6"),
        hash(HashAlgorithm::md5(), "7")},
       {{extra[0].description(), "1"},
        {extra[1].description(), "2"},
        {extra[2].description(), "3"},
        {extra[3].description(), "4"},
        {extra[4].description(), "5"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // Each case needs its own event, because adding /f again to the same one would return the
    // earlier resource with its old hashes.
    InventoryEvent event{AgentIdentifier(kAgent)};
    auto file = event.addResource("/f", "f", c.hashes, ResourceType::file());
    EXPECT_EQ(hashKeys(file), c.expected);
  }

  InventoryEvent event{AgentIdentifier(kAgent)};
  auto file =
      event.addResource("/f", "f", {hash(HashAlgorithm::sha1(), "old")}, ResourceType::file());
  // Across calls the rule is the reverse of that within one list: a later SHA-1 replaces the text
  // of the key that is there.
  event.addResourceHashes(file, {hash(HashAlgorithm::sha1(), "new")});
  // A second handle on the same element shows that the existing key is found in the XML, not in
  // something the first handle remembers.
  ResourceInventory otherView(file.element());
  event.addResourceHashes(otherView, {hash(HashAlgorithm::sha1(), "newer")});
  ASSERT_EQ(hashKeys(file).size(), 1u);
  EXPECT_EQ(hashKeys(file).front().second, "newer");
}

TEST(InventoryEventTest, KeysAndDataClassesAreFoundAgainAndRowsCarryReferences) {
  InventoryEvent event{AgentIdentifier(kAgent)};
  // Indexing creates the key on first use and gives the same element afterwards, so a read through
  // the brackets also changes the event.
  auto& keys = event.thisResource().resource().resourceTypeKeys();
  auto first = keys[ResourceType::GlobalAccountDetails::sid()];
  EXPECT_FALSE(first.create());
  EXPECT_EQ(keys[ResourceType::GlobalAccountDetails::sid()].element(), first.element());
  // False is expressed by leaving the attribute out, so no create='false' may appear.
  first.setCreate(false);
  EXPECT_FALSE(first.element().attribute("create"));

  auto& classes = event.thisResource().resourceData().dataClasses();
  auto actions = classes[DataClass::applicationControlAction()];
  EXPECT_EQ(classes[DataClass::applicationControlAction()].element(), actions.element());
  // This view has seen no earlier lookup, so it can find the data class only by searching the
  // element's children.
  ResourceDataClasses freshView(classes.element());
  EXPECT_EQ(freshView[DataClass::applicationControlAction()].element(), actions.element());
  EXPECT_FALSE(actions.isAdditive());
  actions.setIsAdditive(true);
  EXPECT_TRUE(actions.isAdditive());

  auto row = actions.addRow();
  row.element().appendElement("Path").setText("/bin/ls");
  // Reference 0 names no resource, since numbering starts at 1. The call returns an empty result
  // and adds nothing, so the golden row has no User column.
  EXPECT_FALSE(row.addResourceRef("User", 0));
  row.addResourceRef("Computer", 1);
  row.addResourceTypeKey("Sid", kAgent, ResourceType::GlobalAccountDetails::sid(), true);
  row.addResourceTypeKey("Rid", kAgent, ResourceType::GlobalAccountDetails::domainRid(), false);
  actions.addFilter(std::string("only this"));
  actions.addFilter();
  // Filters count as rows here: one row and two filters make 3.
  EXPECT_EQ(actions.rowCount(), 3u);
  // Data class ids and key values print without braces while resource type ids have them. The
  // create flag is written for Sid, which passes true, and left out for Rid.
  EXPECT_TRUE(
      sameXml(actions.element(),
              "<dataClass guid='6E02C5E2-ABC9-456F-8D9D-A7C2A61AA4AA' isAdditive='true'><row>"
              "<Path>/bin/ls</Path><resourceRef col='Computer' ref='1'/>"
              "<resourceTypeKey col='Sid' guid='3F2504E0-4F89-11D3-9A0C-0305E82C3301' "
              "resourceTypeGuid='{C08CF591-E38F-4BFC-8DA9-DD199D13CC9E}' create='true'/>"
              "<resourceTypeKey col='Rid' guid='3F2504E0-4F89-11D3-9A0C-0305E82C3301' "
              "resourceTypeGuid='{61911DF6-0D19-4AC9-9915-FD54138839C3}'/></row>"
              "<filter>only this</filter><filter/></dataClass>"));
}

TEST(InventoryEventTest, UnreadableValuesReadAsTheirFallbacks) {
  InventoryEvent event{AgentIdentifier(kAgent)};
  // This handle shares its element with the event, so attributes set through it are what agentId()
  // reads next.
  auto body = event.element();
  body.setAttribute("agentId", "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(event.agentId().uuidValue(), kAgent);

  testing_support::LogCapture log;
  // An id that cannot be parsed does not throw: it is logged, and the value read is some other id
  // than the agent's.
  body.setAttribute("agentId", "no guid");
  EXPECT_NE(event.agentId().uuidValue(), kAgent);
  EXPECT_TRUE(log->contains("Attempt to initialize agentId to nil"));

  // A bare element, outside an event, has no ref, type or folder yet, so each getter shows its
  // fallback: -1 for the reference and the zero id for the others.
  ResourceInventory loose(XmlElement::create("resourceItem"));
  EXPECT_EQ(loose.resourceRef(), -1);
  loose.element().appendElement("parentFolderGuid").setText("{nonsense}");
  EXPECT_EQ(loose.parentFolderId(), Uuid::zero());
  loose.setParentFolderId(kAgent);
  EXPECT_EQ(loose.parentFolderId(), kAgent);
  // Setting the folder reuses the element that held the unreadable text instead of appending a
  // second one.
  EXPECT_EQ(loose.element().select("parentFolderGuid")->size(), 1u);
  EXPECT_EQ(loose.resource().resourceType().rawValue, Uuid::zero());
  auto ref = loose.element();
  // The whole text must be a number: 12x gives -1, not 12.
  ref.setAttribute("ref", "12x");
  EXPECT_EQ(loose.resourceRef(), -1);

  // Markup characters must come back as they were set, and a second description replaces the
  // first.
  loose.setName("a & <b>");
  loose.setDescription("first");
  loose.setDescription("second");
  EXPECT_EQ(loose.name(), "a & <b>");
  EXPECT_EQ(loose.description(), "second");
}
