/*
 * Stores the sample client items in a temporary SQLite database, loads them in one call through
 * the shared TypeLoader, and checks the class and the field values that come out. The fixture
 * turns the XML files of the valid folder, bar one, into rows and adds a row for every id the
 * samples refer to, so that references between items can be resolved. The first test indexes the
 * loaded contracts by item id and casts them with builtAs. The configuration policy takes another
 * path: the fixture skips it, and the second test builds it straight from its XML without a
 * database.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/config/database/SqliteDatabase.h"
#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/JITGroupMembershipContract.h"
#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/contracts/TypeLoader.h"
#include "enforcement/policy/contracts/tests/ContractFixtures.h"
#include "enforcement/policy/filters/DigitalCertFilterContract.h"
#include "enforcement/policy/filters/DownloadSourceFilterContract.h"
#include "enforcement/policy/filters/FileSpecificationFilterContract.h"
#include "enforcement/policy/filters/MachOFilterContract.h"
#include "enforcement/policy/filters/ParentProcessFilterContract.h"
#include "enforcement/policy/filters/SecurityRatingFilterContract.h"
#include "enforcement/policy/filters/TimeOfDayFilterContract.h"
#include "enforcement/policy/policies/ApplicationControlConfigPolicyContract.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"
#include "enforcement/policy/policies/ProvisionedUserGroupResourceContract.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/TestRoot.h"

namespace {

using contract_tests::clientGuidOf;
using contract_tests::itemWithId;

// Every id the samples name, as they write it, each stored as an action of that id.
const char* const kReferencedIds[] = {
    "A1B2C3D4-0000-4000-8000-000000000001",
    "A1B2C3D4-0000-4000-8000-000000000002",
    "A1B2C3D4-0000-4000-8000-000000000003",
    "A1B2C3D4-0000-4000-8000-000000000004",
    "not-a-guid",
    "A1B2C3D4-0000-4000-8000-000000000005",
    "A1B2C3D4-0000-4000-8000-000000000006",
    "A1B2C3D4-0000-4000-8000-000000000007",
    "a1b2c3d4-0000-4000-8000-00000000000a",
    "{A1B2C3D4-0000-4000-8000-00000000000B}",
    "",
    "A1B2C3D4-0000-4000-8000-00000000000C",
    "A1B2C3D4-0000-4000-8000-00000000000D",
    "A1B2C3D4-0000-4000-8000-00000000000E",
    "A1B2C3D4-0000-4000-8000-00000000000F-extra",
};

// Fetches a built contract by item id and casts it to the class the caller expects. Both ways of
// failing throw: at() when nothing was built under the id, the logic_error when the contract is of
// another class. The test then stops with a message instead of reading fields through a null
// pointer.
template <typename T>
std::shared_ptr<const T> builtAs(const std::map<std::string, qel::ContractPtr>& built,
                                 std::string_view id) {
  auto contract = std::dynamic_pointer_cast<const T>(built.at(std::string(id)));
  if (!contract) throw std::logic_error("not built as expected: " + std::string(id));
  return contract;
}

// The members depend on their order. The database path is made from dir, so dir comes first, and
// as members are destroyed in reverse, the connection goes before the database and the folder that
// holds its file.
class SampleContractsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<testing_support::ClientItemFixtureDatabase::Item> items;
    // The samples are found by listing the folder, so a new XML file there joins the test by
    // itself. Its file name must be its root element name, since the stem is used to look up the
    // ClientGuid and later the expected type.
    for (const auto& entry :
         std::filesystem::directory_iterator(testing_support::clientItemsFolder() / "valid")) {
      const auto rootName = entry.path().stem().string();
      // This type is not in the loader's registry, so loading it with the others would build
      // nothing. TheConfigurationPolicyIsBuiltByItsOwnType covers it.
      if (rootName == "ApplicationControlConfigPolicyContract") continue;
      const auto xml = testing_support::readFile(entry.path());
      // Only the item id is needed at this point. It is read from the XML itself, so the row's id
      // and the id inside the item cannot differ.
      const auto basic = zv::XmlBasedContractFactory::shared().makeBasicContract(xml);
      ASSERT_TRUE(basic.has_value()) << rootName;
      const auto id = basic->itemId().uuidString();
      samples[id] = rootName;
      items.push_back({id, clientGuidOf(rootName), "", xml});
    }
    // The references are stored exactly as the samples spell them, odd forms included. A deny
    // action stands behind each one, whatever the referring list is for. These rows stay out of
    // the samples map, so the test does not ask for them by itself.
    for (const auto* id : kReferencedIds)
      items.push_back(
          {id, clientGuidOf("DenyExecuteContract"), "", itemWithId("DenyExecuteContract", id)});
    database.add(items);
    // Opened only after all rows are written, because this connection is read-only.
    auto opened = zv::SqliteDatabase::open(database.file(), zv::SqliteDatabase::Mode::readOnly,
                                           std::chrono::seconds(1));
    ASSERT_TRUE(opened.has_value());
    connection = std::move(*opened);
  }

  testing_support::TempDir dir;
  testing_support::ClientItemFixtureDatabase database{dir / "items.db"};
  std::unique_ptr<zv::SqliteDatabase> connection;
  std::map<std::string, std::string> samples;  // id to root element name
};

// One load call covers all samples, so an item that cannot be built must not stop the others from
// loading. The loop checks types and the log for every sample; the rest checks fields of chosen
// ones.
TEST_F(SampleContractsTest, EverySampleBuildsAsItsRegisteredType) {
  testing_support::LogCapture log;
  std::vector<std::string> ids;
  for (const auto& [id, name] : samples) ids.push_back(id);
  const auto loaded =
      qel::TypeLoader::sharedInstance().loadAllItems(ids, qel::ReferenceScope(connection.get()));
  ASSERT_TRUE(loaded.has_value());

  // The results are indexed by ItemId, so the checks below do not depend on the order in which the
  // loader returns them.
  std::map<std::string, qel::ContractPtr> built;
  for (const auto& contract : loaded->instances) built[contract->ItemId] = contract;
  for (const auto& [id, name] : samples) {
    const auto* type = qel::TypeLoader::sharedInstance().registeredType(clientGuidOf(name));
    // These two kinds have samples but no registered class. The loader is expected to leave them
    // out, still succeed as a whole, and log the ClientGuid in upper case and braces together with
    // the item id.
    if (name == "RemoteClientTaskContract" || name == "EnvironmentVariableFilterContract") {
      EXPECT_EQ(type, nullptr) << name;
      EXPECT_FALSE(built.contains(id)) << name;
      EXPECT_TRUE(log->contains("No registered class for SubTypeGuid  and ClientGuid {" +
                                qel::uppercased(clientGuidOf(name)) + "} for Item Guid " + id))
          << name;
      continue;
    }
    ASSERT_NE(type, nullptr) << name;
    ASSERT_TRUE(built.contains(id)) << name;
    // Compares addresses, not names: the contract must report the very type object that the
    // registry holds.
    EXPECT_EQ(&built[id]->contractType(), type) << name;
    EXPECT_EQ(type->getRootPath(), "/" + name + "/");
  }
  // ClientGuids are counted per row read, built or not, so the two unregistered samples are
  // included here although they are missing from the instances.
  EXPECT_EQ(loaded->clientGuids.size(), samples.size());
  // Pins the size of the registry. Registering or removing a type means changing this number too.
  EXPECT_EQ(qel::TypeLoader::sharedInstance().registeredTypes().size(), 36u);

  const auto policy =
      builtAs<qel::ApplicationControlPolicyContract>(built, "0E0A0006-7C1D-4E2B-9A55-000000000006");
  EXPECT_EQ(policy->Priority, -5);
  EXPECT_EQ(policy->AppliesToAllProcesses, 1);
  EXPECT_EQ(policy->SendActionEvent, 1);
  // These lists hold the loaded contracts, not their ids, so the counts also show that the
  // references were resolved through the database.
  EXPECT_EQ(policy->ApplicationActions.size(), 2u);
  EXPECT_EQ(policy->ChildApplicationActions.size(), 1u);
  EXPECT_EQ(policy->ManditoryFilters.size(), 4u);
  EXPECT_EQ(policy->PositiveFileFilters.size(), 1u);
  EXPECT_TRUE(policy->hasActions());

  const auto parent =
      builtAs<qel::ParentProcessFilterContract>(built, "0E0A001B-7C1D-4E2B-9A55-00000000001B");
  EXPECT_EQ(parent->ManditoryFilters.size(), 3u);
  EXPECT_EQ(parent->ExcludeFilters.size(), 1u);

  const auto spec =
      builtAs<qel::FileSpecificationFilterContract>(built, "0E0A0016-7C1D-4E2B-9A55-000000000016");
  EXPECT_EQ(spec->FilePath, "/usr/local/");
  EXPECT_EQ(spec->FileSpec, "*.pkg;*.dmg");
  EXPECT_EQ(spec->DriveTypes, 12);
  EXPECT_TRUE(spec->IncludeSubdirectories);

  EXPECT_EQ(builtAs<qel::MachOFilterContract>(built, "0E0A001A-7C1D-4E2B-9A55-00000000001A")
                ->FileTypeCompare,
            2);
  const auto time =
      builtAs<qel::TimeOfDayFilterContract>(built, "0E0A0026-7C1D-4E2B-9A55-000000000026");
  // An assertion, since the lines below read through the optional and would be undefined on an
  // empty one.
  ASSERT_TRUE(time->DayTimeSpans.has_value());
  EXPECT_EQ(time->DayTimeSpans->size(), 7u);
  // The span is written in seconds from midnight: 8 * 3600 = 28800 is 08:00, and 17 * 3600 + 1800
  // = 63000 is 17:30.
  EXPECT_EQ(time->DayTimeSpans->front(), (qel::DayTimeSpan{8 * 3600, 17 * 3600 + 1800}));
  EXPECT_TRUE(time->IsSameForAll);

  const auto rating =
      builtAs<qel::SecurityRatingFilterContract>(built, "0E0A0024-7C1D-4E2B-9A55-000000000024");
  EXPECT_EQ(rating->RatingLevel, 3);
  EXPECT_EQ(rating->Timeout, 5000);
  EXPECT_EQ(rating->TimeoutResult, 2);
  const auto signer =
      builtAs<qel::DigitalCertFilterContract>(built, "0E0A000E-7C1D-4E2B-9A55-00000000000E");
  // The ä shows that a character outside ASCII survives the reading of the XML.
  EXPECT_EQ(signer->SubjectName, "cn=example signing äb, o=example");
  // The sample spells the list "Thumbprints"; this reader takes the spelling the server uses
  // for it here, "Thumprints", so the sample lists none.
  EXPECT_TRUE(signer->DigitalCertThumprints.empty());
  const auto download =
      builtAs<qel::DownloadSourceFilterContract>(built, "0E0A0011-7C1D-4E2B-9A55-000000000011");
  EXPECT_EQ(download->Host, "downloads.example.com");
  EXPECT_TRUE(download->ExistenceCheck);

  const auto jit =
      builtAs<qel::JITGroupMembershipContract>(built, "0E0A0018-7C1D-4E2B-9A55-000000000018");
  EXPECT_EQ(jit->group, "wheel");
  EXPECT_EQ(jit->timeInGroupSec, 900u);
  EXPECT_TRUE(jit->removeOnExit && jit->suppressSudoPassword);
  const auto rights = builtAs<qel::AdjustEffectiveProcessRightsContract>(
      built, "0E0A0001-7C1D-4E2B-9A55-000000000001");
  EXPECT_EQ(rights->EUID, 501u);
  EXPECT_EQ(rights->EGID, 20u);

  const auto group = builtAs<qel::ProvisionedUserGroupResourceContract>(
      built, "0E0A001D-7C1D-4E2B-9A55-00000000001D");
  EXPECT_EQ(group->accountName, "devs");
  EXPECT_EQ(group->relativeId, 1001);
  // Vectors compare element by element, so the order of the accounts in the XML is checked along
  // with their values.
  EXPECT_EQ(group->includeBuiltinUsers,
            (std::vector<qel::BuiltInAccount>{{false, true, true, 544}, {false, true, true, 545}}));
  EXPECT_EQ(group->includeProvisionedUsers,
            (std::vector<qel::QELProvisionedAccount>{{"alice", 502}, {"bob", 503}}));
  EXPECT_TRUE(group->excludeBuiltinUsers.empty());
  EXPECT_TRUE(group->excludeProvisionedUsers.empty());
}

// Names the class as the template argument, so no registry lookup is involved, and passes
// ReferenceScope::none() because nothing has to be fetched from a database.
TEST_F(SampleContractsTest, TheConfigurationPolicyIsBuiltByItsOwnType) {
  const auto built = qel::buildContract<qel::ApplicationControlConfigPolicyContract>(
      testing_support::clientItemXml("valid/ApplicationControlConfigPolicyContract.xml"),
      qel::ReferenceScope::none());
  // Two separate results are checked: the outer one says whether building ran without an error,
  // the inner pointer whether a contract came out of it.
  ASSERT_TRUE(built.has_value() && *built);
  const auto& policy = **built;
  EXPECT_EQ(policy.ItemId, "0E0A0005-7C1D-4E2B-9A55-000000000005");
  EXPECT_EQ(policy.Priority, 10);
  EXPECT_EQ(policy.QuarantinePath, "/Library/Quarantine");
  EXPECT_EQ(policy.jitOneTimeApprovalDuration, 15);
  EXPECT_EQ(policy.pathExclusions, (std::vector<std::string>{"/opt/tools", "/usr/local/bin"}));
  // The loader has no class for this ClientGuid, so it is not among the 36 types counted above
  // either.
  EXPECT_EQ(
      qel::TypeLoader::sharedInstance().registeredType("{D2472570-096B-47BB-AF85-953689AF6867}"),
      nullptr);
}

}  // namespace
