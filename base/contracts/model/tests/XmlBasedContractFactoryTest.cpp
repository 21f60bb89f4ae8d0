/*
 * Checks how XmlBasedContractFactory turns the XML of a client item into a contract, mostly with
 * sample files and the shared factory. makeContract chooses the type by the root element's name
 * and needs that type to be registered, while makeBasicContract reads just an id and a name from
 * any root. Failures come back as error values with a code and, for many of them, a detail such as
 * the offending name or path. The registry's size and order are checked as well, because the
 * sample ids depend on them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <strings.h>

#include "base/contracts/actions/DenyExecuteContract.h"
#include "base/contracts/model/RegisteredContractTypes.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "testing/clientitems/ClientItemFixtures.h"

using namespace zv;
using testing_support::clientItemXml;

namespace {

// The sample items carry ids made from their registry row.
std::string fixtureItemId(size_t row) {
  // Rows are counted from 1 and written in hexadecimal: row 1 gives
  // 0E0A0001-7C1D-4E2B-9A55-000000000001, and row 39 gives 0E0A0027 in front and 000000000027 at
  // the end.
  return fmt::format("0E0A{:04X}-7C1D-4E2B-9A55-{:012X}", row, row);
}

using Code = XmlBasedContractError::Code;

}  // namespace

// Registering another type means raising the counts and adding a sample named after the type. As
// the sample ids follow the sorted rows, a type inserted in the middle also shifts the ids
// expected of the samples after it.
TEST(XmlBasedContractFactoryTest, EveryRegisteredTypeBuildsFromItsSampleThroughTheSharedFactory) {
  const auto& types = registeredXmlBasedContractTypes();
  ASSERT_EQ(types.size(), 39u);
  const auto& factory = XmlBasedContractFactory::shared();
  // Both counts match the number of types, so no two of them share a name or a client id; a
  // repeated one would be counted once.
  EXPECT_EQ(factory.registeredNameCount(), 39u);
  EXPECT_EQ(factory.registeredClientIdCount(), 39u);
  EXPECT_EQ(factory.resolver().typeName(), "NullClientItemIdResolver");

  for (size_t i = 0; i < types.size(); ++i) {
    const auto name = std::string(types[i]->name);
    if (i > 0) {
      // Strictly ascending without regard to case, so two names differing only in case would fail
      // as well.
      EXPECT_LT(strcasecmp(std::string(types[i - 1]->name).c_str(), name.c_str()), 0);
    }
    // Compares pointers: the lookup must return the registry's own entry and not an equal copy.
    EXPECT_EQ(factory.typeWithClientId(types[i]->clientId), types[i]) << name;

    const auto contract = factory.makeContract(clientItemXml("valid/" + name + ".xml"));
    ASSERT_TRUE(contract) << name << ": " << contract.error().description();
    EXPECT_EQ((*contract)->contractType().name, name);
    // The loop index starts at 0 and the sample rows at 1.
    EXPECT_EQ((*contract)->itemId().uuidString(), fixtureItemId(i + 1)) << name;
    EXPECT_EQ((*contract)->name(), "Sample " + name);

    // The basic reading of the same sample must agree with the full one on the id.
    const auto basic = factory.makeBasicContract(clientItemXml("valid/" + name + ".xml"));
    ASSERT_TRUE(basic) << name;
    EXPECT_EQ(basic->itemId(), (*contract)->itemId());
  }
}

// Each file breaks one stage: parsing, finding a root, recognizing its name, or reading the
// properties. Root names are matched with their case and prefix, so denyExecuteContract and
// x:DenyExecuteContract are both unrecognized. The two mac-config rows end in ReadingFailed, whose
// detail is a whole sentence, whereas InvalidProperty carries only the path.
TEST(XmlBasedContractFactoryTest, MalformedItemsGiveTheirErrorAndNeverAContract) {
  struct Case {
    const char* file;
    Code code;
    std::optional<std::string> detail;
  } cases[] = {
      {"empty.xml", Code::InvalidClientItemXml, "Document is empty at line 1"},
      {"not-xml.txt", Code::EmptyXmlDocument, std::nullopt},
      {"comment-only.xml", Code::MissingRootElement, std::nullopt},
      {"unknown-root.xml", Code::UnrecognizedContract, "UnknownContract"},
      {"lowercase-root.xml", Code::UnrecognizedContract, "denyExecuteContract"},
      {"prefixed-root.xml", Code::UnrecognizedContract, "x:DenyExecuteContract"},
      {"missing-item-id.xml", Code::InvalidProperty, "sdcac:ItemId"},
      {"braced-item-id.xml", Code::InvalidProperty, "sdcac:ItemId"},
      {"spaced-item-id.xml", Code::InvalidProperty, "sdcac:ItemId"},
      {"missing-name.xml", Code::InvalidProperty, "sdcac:Name"},
      {"prefix-declared-below-root.xml", Code::InvalidProperty, "sdcac:ItemId"},
      {"security-rating-without-system.xml", Code::InvalidProperty, "SecurityRatingSystemId"},
      {"user-flags-out-of-range.xml", Code::InvalidProperty, "AccountFlags"},
      {"mac-config-without-event-algorithm.xml", Code::ReadingFailed,
       "No element at path 'HashConfiguration/EventSignatureAlgorithmId'."},
      {"mac-config-bad-credential-guid.xml", Code::ReadingFailed,
       "The value 'A1B2C3D4-0000-4000-8000-00000000000Z' at path 'AgentCredentialIds/guid' "
       "cannot be converted to UUID."},
  };
  for (const auto& c : cases) {
    const auto contract = XmlBasedContractFactory::shared().makeContract(
        clientItemXml(std::string("malformed/") + c.file));
    // Stops the whole test at the first file that does yield a contract, as there would be no
    // error to look at.
    ASSERT_FALSE(contract) << c.file;
    EXPECT_EQ(contract.error().code(), c.code) << c.file << ": " << contract.error().description();
    // Rows without a detail check the code alone.
    if (c.detail) {
      EXPECT_EQ(contract.error().detail(), c.detail) << c.file;
    }
  }
  EXPECT_EQ(XmlBasedContractError::unrecognizedContract("x:DenyExecuteContract").description(),
            "The contract type x:DenyExecuteContract is unrecognized.");
  EXPECT_EQ(XmlBasedContractError::invalidClientItemXml("Document is empty").description(),
            "The client item XML string could not be parsed (Document is empty).");
  EXPECT_EQ(XmlBasedContractError::emptyXmlDocument().description(),
            "The client item XML document is invalid (no child nodes).");
  EXPECT_EQ(XmlBasedContractError::missingRootElement().description(),
            "The client item XML document's root element is missing.");
}

TEST(XmlBasedContractFactoryTest, TextTheStrictParserRefusesIsRepairedOnceMore) {
  const auto contract =
      XmlBasedContractFactory::shared().makeContract(clientItemXml("malformed/unclosed-tags.xml"));
  ASSERT_TRUE(contract) << contract.error().description();
  // The repaired text must still lead to the right concrete type, which shows that the root name
  // survived the repair and not just the name property.
  EXPECT_NE(std::dynamic_pointer_cast<const DenyExecuteContract>(*contract), nullptr);
  EXPECT_EQ((*contract)->name(), "Unclosed tags are repaired");
}

TEST(XmlBasedContractFactoryTest, EntitiesDeclaredByTheItemAreNeverExpanded) {
  const auto contract = XmlBasedContractFactory::shared().makeContract(
      clientItemXml("malformed/entity-expansion.xml"));
  // References to the item's own entities count as no text: neither the nested ones nor the
  // one naming a local file are ever read.
  ASSERT_TRUE(contract) << contract.error().description();
  // An element without text is a valid, empty name, so the contract is still built; any expanded
  // entity would show up here as text.
  EXPECT_EQ((*contract)->name(), "");
}

// The id and name are looked for first with the sdcac prefix and then without it. Both have to
// come in the same form, since neither attempt borrows a value from the other.
TEST(XmlBasedContractFactoryTest, BasicContractsReadAnyRootWithEitherFormOfNameAndId) {
  const auto& factory = XmlBasedContractFactory::shared();
  const std::string id = "0E0A1000-7C1D-4E2B-9A55-000000001000";
  const auto prefixed =
      factory.makeBasicContract("<Anything xmlns:sdcac=\"urn:s\"><sdcac:ItemId>" + id +
                                "</sdcac:ItemId><sdcac:Name>Prefixed</sdcac:Name></Anything>");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->name(), "Prefixed");
  const auto plain = factory.makeBasicContract("<Anything><ItemId>" + id +
                                               "</ItemId><Name>Plain</Name></Anything>");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->itemId().uuidString(), id);

  // The prefixed attempt fails on the name, the unprefixed one on the id.
  const auto mixed = factory.makeBasicContract("<Anything xmlns:sdcac=\"urn:s\"><sdcac:ItemId>" +
                                               id + "</sdcac:ItemId><Name>x</Name></Anything>");
  ASSERT_FALSE(mixed);
  // The error reported is that of the second attempt, and its path starts with the document's own
  // root name.
  EXPECT_EQ(mixed.error(), XmlBasedContractError::invalidProperty("Anything/ItemId"));
}

// Types come from the list given to the constructor, so a factory with an empty list refuses a
// valid item by its root name. The basic reading needs no registered type and still works.
TEST(XmlBasedContractFactoryTest, AFactoryRegistersExactlyTheTypesItIsGiven) {
  const auto resolver = std::make_shared<NullClientItemIdResolver>();
  const XmlBasedContractFactory empty(XmlBasedContractFactory::Types{}, resolver);
  const auto xml = clientItemXml("valid/DenyExecuteContract.xml");
  const auto refused = empty.makeContract(xml);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), XmlBasedContractError::unrecognizedContract("DenyExecuteContract"));
  EXPECT_TRUE(empty.makeBasicContract(xml));

  const auto* deny = &contractTypeOf<DenyExecuteContract>();
  // The same type given twice is kept once under its name and once under its client id, and it
  // stays usable.
  const XmlBasedContractFactory twice(XmlBasedContractFactory::Types{deny, deny}, resolver);
  EXPECT_EQ(twice.registeredNameCount(), 1u);
  EXPECT_EQ(twice.registeredClientIdCount(), 1u);
  EXPECT_TRUE(twice.makeContract(xml));
}
