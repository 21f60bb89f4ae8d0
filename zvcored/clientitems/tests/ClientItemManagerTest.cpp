/*
 * Runs a client item manager against the development server and checks the rows, summaries,
 * settings and timer interval it leaves. A test serves items, calls one of the manager's fetches,
 * and reads the rows back through the database. A synchronisation stores the applicable policies
 * with their enabled flag; only the policy cycle run after it writes the enabled ids to the
 * configuration and sets the next interval, so tests that check those call both in that order.
 * Serving an id again under another name is how an item is changed, since the name is part of its
 * XML.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "testing/clientitems/ClientItemFixtures.h"
#include "zvcored/clientitems/tests/ClientItemStoreFixture.h"

using namespace zv;
using namespace clientitems_tests;
using devserver::DevClientItemStore;
using Status = ClientItemSummary::Status;
using Form = DevClientItemStore::Form;

namespace {

const Uuid kP1 = *Uuid::parse("11111111-AAAA-4AAA-8AAA-000000000001");
const Uuid kP2 = *Uuid::parse("11111111-AAAA-4AAA-8AAA-000000000002");
const Uuid kP3 = *Uuid::parse("11111111-AAAA-4AAA-8AAA-000000000003");
const Uuid kFilter = *Uuid::parse("22222222-BBBB-4BBB-8BBB-000000000001");

// Both sample texts must be present in the file: a find that fails gives npos, and replace then
// throws std::out_of_range. Each find runs on the text as it stands by then, so a name of another
// length does no harm. The file is read afresh on each call, so no replacement carries over to the
// next item.
std::string policyXml(const Uuid& id, const std::string& name) {
  auto xml =
      testing_support::readFile(testing_support::sourceDirectory() /
                                "testing/clientitems/valid/ApplicationControlPolicyContract.xml");
  const std::string sampleId = "0E0A0006-7C1D-4E2B-9A55-000000000006";
  xml.replace(xml.find(sampleId), sampleId.size(), id.uuidString());
  const std::string sampleName = "Sample ApplicationControlPolicyContract";
  xml.replace(xml.find(sampleName), sampleName.size(), name);
  return xml;
}

class ClientItemManagerTest : public ClientItemStoreFixture {
 protected:
  // Serving an id a second time puts the new copy in place of the old one. The tests use this to
  // change the XML, to turn the applicable flag, or to swap a well signed copy for a badly signed
  // one.
  void serve(const Uuid& id, const std::string& name, bool applicable,
             Form form = Form::signedEnveloped) {
    server->clientItems().put(
        {.itemId = id.uuidString(),
         .xml = policyXml(id, name),
         .typeId = ClientItemType::agentPolicy().id().uuidString(),
         .subtypeId =
             AgentPolicyType(AgentPolicyType::Kind::ApplicationControlPolicy).id().uuidString(),
         .applicable = applicable,
         .form = form});
  }

  // Comparing the whole map checks the set of ids as well as their statuses: a missing summary or
  // one too many fails the comparison.
  std::map<Uuid, Status> statuses(const ClientItemManager::Summaries& summaries) {
    std::map<Uuid, Status> result;
    for (const auto& [id, summary] : summaries) result.emplace(id, summary.status());
    return result;
  }
};

}  // namespace

TEST_F(ClientItemManagerTest, AfterACycleTheDatabaseHoldsExactlyTheApplicablePoliciesEnabled) {
  serve(kP1, "First", true);
  serve(kP2, "Second", true);
  serve(kP3, "Not for this agent", false);
  // This row is enabled and has the policy type, but the server knows nothing of its id. The pass
  // has to remove it, or an old policy would stay in force after the server stopped listing it.
  auto stale = ClientItem{.itemId = kFilter,
                          .typeId = ClientItemType::agentPolicy().id(),
                          .clientHash = "old",
                          .enabled = true};
  ASSERT_TRUE(manager->clientItemDatabase()->save(stale));

  const auto summaries = manager->updateApplicablePolicies();
  ASSERT_TRUE(summaries) << summaries.error().description();
  // kP3 has no entry at all: a policy that does not apply and was not stored is neither added nor
  // removed, so there is nothing to report.
  EXPECT_EQ(statuses(*summaries),
            (std::map<Uuid, Status>{
                {kP1, Status::Added}, {kP2, Status::Added}, {kFilter, Status::Removed}}));
  EXPECT_EQ(summaries->at(kP1).name(), "First");
  const auto policies =
      manager->clientItemDatabase()->clientItems(ClientItemType::agentPolicy().id(), false).value();
  ASSERT_EQ(policies.size(), 2u);
  for (const auto& policy : policies) {
    EXPECT_TRUE(policy.enabled);
    EXPECT_TRUE(policy.itemId == kP1 || policy.itemId == kP2);
    // The signature is part of the stored text, which lets a later check of the row work from the
    // row itself.
    EXPECT_NE(policy.xml->find("<Signature"), std::string::npos);
  }
  EXPECT_TRUE(configuration->clientItemsLastUpdated());

  // The policy cycle lists the enabled policies and, with every item they name stored, waits a
  // week.
  for (const auto* number : {"1", "2", "3", "4", "5", "6", "7"}) {
    // The digits 1 to 7 complete the last group, giving the ids that end in 000000000001 to
    // 000000000007. Were one of these items not served, the cycle would still wait for it and
    // choose a shorter interval than the one expected below.
    const auto id = std::string("A1B2C3D4-0000-4000-8000-00000000000") + number;
    server->clientItems().put(
        {.itemId = id,
         .xml = testing_support::clientItemWithId("AppBundleFilterContract", id,
                                                  "<BundleName>Named.app</BundleName>"),
         .typeId = ClientItemType::fileFilter().id().uuidString()});
  }
  ASSERT_TRUE(manager->processApplicablePolicies());
  auto enabled = configuration->enabledPolicies();
  // The order in which the configuration lists the policies is not under test here, so both sides
  // are compared sorted.
  std::ranges::sort(enabled);
  EXPECT_EQ(enabled, (std::vector<Uuid>{kP1, kP2}));
  EXPECT_EQ(manager->timerInterval(), ClientItemManager::kPoliciesProcessedInterval);
  EXPECT_EQ(manager->applicablePolicyCount(), 2);
}

TEST_F(ClientItemManagerTest, AChangedItemIsRefreshedAndAnUnchangedOneIsNotFetched) {
  serve(kP1, "First", true);
  serve(kP2, "Second", true);
  ASSERT_TRUE(manager->updateApplicablePolicies());
  const auto before = stored(kP2);

  // Only kP1 gets new XML, so only its digest differs from the stored hash. Clearing the requests
  // afterwards leaves just those of the second pass to be looked at.
  serve(kP1, "First, changed", true);
  server->clearRequests();
  const auto summaries = manager->updateApplicablePolicies();
  ASSERT_TRUE(summaries);
  EXPECT_EQ(statuses(*summaries),
            (std::map<Uuid, Status>{{kP1, Status::Updated}, {kP2, Status::UpToDate}}));
  EXPECT_NE(stored(kP1)->xml->find("First, changed"), std::string::npos);
  EXPECT_TRUE(stored(kP1)->enabled);
  // An equal row alone would not show that nothing was fetched, because fetching the same content
  // again could leave an equal row. The request bodies checked next settle it: none of them names
  // kP2.
  EXPECT_EQ(stored(kP2), before);
  for (const auto& request : server->requests()) {
    if (request.path == "/Agent/v1/clientItems") {
      EXPECT_EQ(request.body.find(kP2.uuidString()), std::string::npos);
    }
  }

  // The changed-items road refreshes stored items too, and runs the cycle at once.
  serve(kP2, "Second, changed", true);
  const auto changed = manager->updateClientItems(std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->at(kP2).status(), Status::Updated);
  EXPECT_NE(stored(kP2)->xml->find("Second, changed"), std::string::npos);
  EXPECT_EQ(manager->timerInterval(), ClientItemManager::kRunNowInterval);
}

// A policy in force whose row a fetch replaced, with no pass of the applicable policies after it
// (the changed-items road, a fetch by id, or a stop between the two writes of a pass), is still
// enabled: the cycle lists it.
TEST_F(ClientItemManagerTest, APolicyWhoseRowIsReplacedStaysInForce) {
  // Both routes replace the row of kP1 without a pass of the applicable policies after it. Such a
  // pass would set the enabled flag itself and hide a flag that the replacement had lost.
  const std::pair<const char*, std::function<bool()>> fetches[] = {
      {"changed items", [&] { return manager->updateClientItems(std::nullopt).has_value(); }},
      {"by id", [&] { return manager->updateItem(kP1).has_value(); }}};
  int round = 0;
  for (const auto& [name, fetch] : fetches) {
    SCOPED_TRACE(name);
    // The second round starts with the version of the first still stored, so the plain names are
    // served again and synchronised to bring both rounds to the same state.
    serve(kP1, "First", true);
    serve(kP2, "Second", true);
    ASSERT_TRUE(manager->updateApplicablePolicies());
    ASSERT_TRUE(manager->processApplicablePolicies());
    const auto inForce = [&] {
      auto enabled = configuration->enabledPolicies();
      std::ranges::sort(enabled);
      return enabled;
    };
    ASSERT_EQ(inForce(), (std::vector<Uuid>{kP1, kP2}));
    // The counter makes the text differ between rounds, "First, round 1" and then "First, round
    // 2", so each fetch meets a changed item.
    serve(kP1, "First, round " + std::to_string(++round), true);
    ASSERT_TRUE(fetch());
    // Without this check the test could pass on a row that was never replaced, which would be
    // enabled anyway.
    ASSERT_NE(stored(kP1)->xml->find("round"), std::string::npos);
    EXPECT_TRUE(stored(kP1)->enabled);
    ASSERT_TRUE(manager->processApplicablePolicies());
    EXPECT_EQ(inForce(), (std::vector<Uuid>{kP1, kP2}));
  }
}

// A registration's reply waits for the store while a synchronisation queued before it runs
// first, and the server changed what applies between the two answers: the synchronisation's
// newer word stays, the reply's older list is not applied over it. A reply that came after
// the synchronisation's answer is applied as before.
TEST_F(ClientItemManagerTest, AnOlderAnswerAboutWhatAppliesIsNeverAppliedOverANewerOne) {
  struct Case {
    const char* what;
    bool appliesAtReply;
    bool appliesAtSynchronisation;
    bool replyFirst;
  };
  const Case cases[] = {
      {"the server takes a policy out after the reply", true, false, true},
      {"the server applies a policy after the reply", false, true, true},
      {"the reply comes after the synchronisation", true, false, false},
  };
  const auto inForce = [&] {
    // A policy that is not stored and one stored but disabled both count as not in force.
    const auto item = stored(kP1);
    return item && item->enabled;
  };
  // Asks the server directly, past the manager, as a registration does. The time is read after the
  // answer has come, because the manager uses it to decide whether it has heard something newer
  // since.
  const auto reply = [&] {
    auto client = CoreClientRequest::make(*configuration);
    auto digests = (*client)->applicablePolicies();
    return std::pair(digests.value(), std::chrono::steady_clock::now());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Three outcomes are nested here: the outer optional is empty until the call has returned, the
    // result tells failure from success, and the inner optional is empty when the digests were
    // passed over as out of date.
    std::optional<ClientItemManager::Result<std::optional<ClientItemManager::Summaries>>> pass;
    if (c.replyFirst) {
      serve(kP1, "First", c.appliesAtReply);
      const auto [digests, answered] = reply();
      std::promise<void> release;
      std::promise<bool> synchronised;
      // This task holds the manager's queue until release is set, so the synchronisation queued
      // next cannot run yet. The served item can then change before that synchronisation asks. The
      // registration comes after both in the queue, whether its thread gets there before or after
      // the release.
      manager->enqueue([wait = release.get_future().share()] { wait.wait(); });
      manager->enqueue(
          [&] { synchronised.set_value(manager->updateApplicablePolicies().has_value()); });
      serve(kP1, "First", c.appliesAtSynchronisation);
      // The call needs a thread of its own: it waits for the store, which is held until the
      // release below, so calling it here would never get that far.
      std::thread registration(
          [&] { pass = manager->processApplicableDigests(digests, answered); });
      release.set_value();
      EXPECT_TRUE(synchronised.get_future().get());
      // The join comes before pass is read and before the digests and promises that the thread and
      // the tasks refer to go out of scope.
      registration.join();
    } else {
      serve(kP1, "First", c.appliesAtSynchronisation);
      ASSERT_TRUE(manager->updateApplicablePolicies());
      serve(kP1, "First", c.appliesAtReply);
      const auto [digests, answered] = reply();
      pass = manager->processApplicableDigests(digests, answered);
    }
    ASSERT_TRUE(pass);
    ASSERT_TRUE(*pass) << pass->error().description();
    EXPECT_EQ(pass->value().has_value(), !c.replyFirst);
    // In the first case the reply says the policy applies and the later synchronisation says it
    // does not, so it must end out of force. In the third the reply is the newer answer, and its
    // true wins over the false stored before.
    EXPECT_EQ(inForce(), c.replyFirst ? c.appliesAtSynchronisation : c.appliesAtReply);
  }
}

TEST_F(ClientItemManagerTest, ItemsWithoutAValidServerSignatureOfTheirOwnAreRefused) {
  for (const auto form : {Form::tampered, Form::unsigned_, Form::foreignKey, Form::detachedOnly}) {
    SCOPED_TRACE(static_cast<int>(form));
    // Each round ends with no row, so a good copy is stored again first. Otherwise the Removed
    // status below would have nothing to remove.
    serve(kP1, "Good", true);
    ASSERT_TRUE(manager->updateApplicablePolicies());
    ASSERT_TRUE(stored(kP1));

    // A stored item whose new copy does not verify is removed.
    serve(kP1, "Bad", true, form);
    auto summaries = manager->updateApplicablePolicies();
    ASSERT_TRUE(summaries);
    EXPECT_EQ(summaries->at(kP1).status(), Status::Removed);
    EXPECT_FALSE(stored(kP1));

    // One that is not stored is never added.
    summaries = manager->updateApplicablePolicies();
    ASSERT_TRUE(summaries);
    EXPECT_EQ(summaries->at(kP1).status(), Status::NotFound);
    EXPECT_FALSE(stored(kP1));
  }
}

TEST_F(ClientItemManagerTest, AnItemThatCannotBeCheckedHereKeepsItsStoredRow) {
  serve(kP1, "First", true);
  ASSERT_TRUE(manager->updateApplicablePolicies());
  const auto before = stored(kP1);
  // Two empty optionals compare equal, so the row has to exist before the comparisons below mean
  // anything.
  ASSERT_TRUE(before);
  serve(kP1, "First, changed", true);

  testing_support::LogCapture log;
  // Without the signing tool the manager can tell neither a good copy from a bad one. That must
  // not be taken for a refusal, which would remove a policy in force.
  std::filesystem::remove(toolPath());
  auto summaries = manager->updateApplicablePolicies();
  ASSERT_TRUE(summaries);
  EXPECT_EQ(stored(kP1), before);
  // Nothing is reported for it: it was neither refreshed nor refused.
  EXPECT_FALSE(summaries->contains(kP1));

  installTool();
  // With the tool back, the trusted certificate is taken away instead: the second way in which a
  // check cannot be made.
  configuration->updateCurrentServerCertificateThumbprint(std::nullopt);
  summaries = manager->updateApplicablePolicies();
  ASSERT_TRUE(summaries);
  EXPECT_EQ(stored(kP1), before);
  EXPECT_FALSE(summaries->contains(kP1));
  EXPECT_TRUE(log->contains("Could not verify client item " + kP1.uuidString()));

  trustServerSigningCertificate();
  summaries = manager->updateApplicablePolicies();
  ASSERT_TRUE(summaries);
  // The unchanged served copy is now taken as an update. This works only because the two failed
  // attempts did not record its hash; had they done so, the item would look up to date and never
  // be asked for again.
  EXPECT_EQ(summaries->at(kP1).status(), Status::Updated);
  EXPECT_NE(stored(kP1)->xml->find("First, changed"), std::string::npos);
}

TEST_F(ClientItemManagerTest, ItemsAreFetchedByIdAndAnUnregisteredAgentAsksNothing) {
  server->clientItems().put({.itemId = kFilter.uuidString(),
                             .xml = "<FileFilter><Name>f</Name></FileFilter>",
                             .typeId = ClientItemType::fileFilter().id().uuidString()});
  const auto item = manager->getItem(kFilter);
  // The result tells whether the call worked, the optional inside it whether the item exists. An
  // id the server does not have is a success holding nothing, as the check on kP3 shows.
  ASSERT_TRUE(item && *item);
  EXPECT_TRUE((*item)->enabled);
  EXPECT_EQ((*item)->typeId, ClientItemType::fileFilter().id());
  EXPECT_EQ(manager->getItem(kP3).value(), std::nullopt);

  configuration->updatePlatformId(std::nullopt);
  server->clearRequests();
  // The error alone could also come after a call to the server. The empty request list shows that
  // the manager gave up before sending one.
  EXPECT_EQ(manager->updateApplicablePolicies().error().code,
            ClientItemManagerError::Code::notRegistered);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(ClientItemManagerTest, WithoutADatabaseTheStoreIsEmptyAndTheDaemonGoesOn) {
  // The old manager goes first, so that its database is no longer in use when the folder is taken
  // away.
  manager.reset();
  configuration->updatePlatformId(*Uuid::parse("99999999-0000-4000-8000-000000000009"));
  // A file where the database's folder should be.
  std::filesystem::remove_all(root / (kAgentDirectory + "/ClientItems"));
  testing_support::writeFile(root / (kAgentDirectory + "/ClientItems"), "not a folder");
  testing_support::LogCapture log;
  manager = makeManager();
  EXPECT_TRUE(log->contains("Failed to create new client item database: "));
  EXPECT_FALSE(manager->clientItemDatabase());
  EXPECT_EQ(manager->applicablePolicyCount(), 0);
  EXPECT_TRUE(
      manager->clientItemSummaries(ClientItemType::agentPolicy().id(), std::nullopt)->empty());
  // Having no store counts as having no policies: the cycle succeeds and says when it will look
  // again, instead of failing.
  EXPECT_TRUE(manager->processApplicablePolicies());
  EXPECT_TRUE(log->contains("No policies, will re-check in one minute."));
  // A registration asks again, and is told whether the store could be opened this time.
  EXPECT_FALSE(manager->updateDatabaseIfNeeded());
  std::filesystem::remove(root / (kAgentDirectory + "/ClientItems"));
  // The same manager opens the store once the obstacle is gone, so no restart is needed after such
  // a failure.
  EXPECT_TRUE(manager->updateDatabaseIfNeeded());
  EXPECT_TRUE(manager->clientItemDatabase());
}
