// The agent state against a real configuration file under a temporary root, the file watcher on
// short settings and the stand-in core daemon on the real socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/config/names/Constants.h"
#include "selfservice/core/state/AgentInfo.h"
#include "selfservice/core/state/tests/MainLoop.h"
#include "testing/fakecore/FakeCoreDaemon.h"
#include "testing/support/Eventually.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace wrenfield_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeCoreDaemon;
using wrenfield::AgentInfo;
using zv::AgentPolicyType;
using zv::ClientItemType;

// The merge puts both configuration kinds under this key and drops the Mac key below.
const ClientItemType kConfigPolicy = ClientItemType::agentPolicy(
    AgentPolicyType(AgentPolicyType::Kind::ApplicationControlConfigPolicy));
const ClientItemType kMacConfiguration =
    ClientItemType::agentPolicy(AgentPolicyType(AgentPolicyType::Kind::MacAgentConfiguration));

zv::ClientItemSummary summary(int number, std::string name = {},
                              zv::ClientItemSummary::Date date = {}) {
  // The number fills the last group, padded with zeros to twelve digits: summary(1) gets an id
  // ending in 000000000001, so different numbers give different ids.
  const auto id = *zv::Uuid::parse(fmt::format("0E0A0052-0000-4000-8000-{:012}", number));
  return zv::ClientItemSummary(id, name.empty() ? "item " + std::to_string(number) : name, date,
                               zv::ClientItemSummary::Status::Summary);
}

// Where the stand-in keeps a kind's summaries.
void put(FakeCoreDaemon::Script& script, const ClientItemType& kind,
         std::vector<zv::ClientItemSummary> list) {
  const auto subtype = kind.policyType() ? kind.policyType()->id().uuidString() : std::string();
  script.summaries[kind.id().uuidString()][subtype] = std::move(list);
}

// The agent state runs on the main loop's thread while the test's thread saves files and counts
// what the observers recorded. A typical test scripts the daemon, saves a file, calls start() and
// waits with settledUpdates() before it checks the values.
class AgentInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(core.start());
  }
  void TearDown() override {
    // A test that never calls start() has nothing to cancel. Otherwise the load is cancelled on
    // the main executor before the fixture gives up its reference.
    if (info) main.run([&] { info->cancelLoad(); });
    info.reset();
  }

  fs::path file() const { return root / zv::Constants::File::agentConfiguration; }

  // Saved as the core daemon saves: written beside the file and renamed over it.
  void save(const nlohmann::json& config) {
    // The temporary name lies in the same directory, so the rename stays within one file system
    // and replaces the file in one step: a reader meets the old text or the new one, not half of
    // either.
    const auto temporary = file().string() + ".saving";
    testing_support::writeFile(temporary, config.dump());
    fs::rename(temporary, file());
  }

  void start() {
    wrenfield::AgentInfoOptions options;
    options.watcher = {std::chrono::milliseconds(20), std::chrono::milliseconds(50)};
    // Fixed facts in place of the machine's own, so that the tests can expect "tester", "9.9" and
    // "host".
    options.facts = {[] { return std::string("tester"); }, [] { return std::string("9.9"); },
                     [] { return std::optional<std::string>("host"); }};
    info = AgentInfo::create(main.executor(), options);
    // The observers are registered before load() and in the same task on the main executor, so no
    // change that loading makes can slip past them.
    main.run([&] {
      observations.push_back(info->agentConfiguration.observe([&](const auto&, const auto& now) {
        record("agentConfiguration");
        if (now) configurations.push_back(*now);
      }));
      observations.push_back(
          info->generalData.observe([&](const auto&, const auto&) { record("generalData"); }));
      observations.push_back(info->clientItemSummaries.observe(
          [&](const auto&, const auto&) { record("clientItemSummaries"); }));
      info->load();
    });
  }

  // Called on the main loop's thread while recorded() copies the list on the test's thread, so
  // both take the mutex.
  void record(const std::string& change) {
    std::lock_guard lock(mutex);
    changes.push_back(change);
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return changes;
  }
  // Counts only the summaries' change, the last of the three that an update makes, so a counted
  // update has already set its configuration and general data.
  std::size_t updates() {
    std::size_t count = 0;
    for (const auto& change : recorded()) count += change == "clientItemSummaries";
    return count;
  }
  // The number of whole updates once none has come for a while.
  std::size_t settledUpdates(std::chrono::milliseconds quiet = 400ms) {
    // Compares counts one quiet period apart and starts again from the newer one until they agree.
    // With counts 1, 2, 2 and no update running, it returns 2 after the second sleep.
    auto last = updates();
    for (;;) {
      std::this_thread::sleep_for(quiet);
      const auto now = updates();
      // An equal count alone is not enough: an update still waiting for the daemon's replies has
      // not been counted yet.
      if (now == last && !main.run([&] { return info->isUpdating(); })) return now;
      last = now;
    }
  }

  // Members are destroyed in reverse order, so the observations and the state go before the loop
  // whose executor they were given, and the temporary root goes last of all.
  testing_support::TestRoot root;
  MainLoop main;
  FakeCoreDaemon core;
  std::shared_ptr<AgentInfo> info;
  std::vector<zv::PropertyObservation> observations;
  std::mutex mutex;
  std::vector<std::string> changes;
  std::vector<zv::RawConfig> configurations;  // on the main executor only
};

TEST_F(AgentInfoTest, AnUpdateSetsConfigurationThenGeneralDataThenSummaries) {
  auto script = core.script();
  script.applicablePolicyCount = 7;
  put(script, ClientItemType::clientCommand(), {summary(1)});
  core.setScript(script);
  save({{"baseUrl", "https://one.example/"}, {"agentId", "0E0A0052-0000-4000-8000-0000000000AA"}});
  start();
  // The direct read and the watch's first read.
  EXPECT_EQ(settledUpdates(), 2u);
  // The two updates from start() have settled, so the third comes from the next save, and the
  // changes from this index on belong to it.
  const auto before = recorded().size();
  save({{"baseUrl", "https://two.example/"}, {"installCode", "CODE"}});
  ASSERT_TRUE(eventually([&] { return updates() == 3; }));
  const auto after = recorded();
  ASSERT_GE(after.size(), before + 3);
  EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.begin() + before + 3),
            (std::vector<std::string>{"agentConfiguration", "generalData", "clientItemSummaries"}));
  main.run([&] {
    const auto& data = info->generalData.wrappedValue();
    EXPECT_EQ(data.baseUrl, "https://two.example/");
    EXPECT_EQ(data.installCode, "CODE");
    EXPECT_EQ(data.applicablePolicyCount, 7);
    EXPECT_EQ(data.currentUserName, "tester");
    // The second file has no agentId, so the first file's id must be gone: a new configuration
    // replaces the one before and is not merged into it.
    EXPECT_FALSE(data.agentId);
    const auto& summaries = info->clientItemSummaries.wrappedValue();
    ASSERT_TRUE(summaries.contains(ClientItemType::clientCommand()));
    EXPECT_EQ(summaries.at(ClientItemType::clientCommand()).size(), 1u);
  });
  // A rename is one update, however many events it makes.
  EXPECT_EQ(settledUpdates(), 3u);
}

TEST_F(AgentInfoTest, PermissionsAloneMakeNoUpdateAndADeletedFileIsReadOnceBack) {
  save({{"baseUrl", "https://one.example/"}});
  start();
  ASSERT_EQ(settledUpdates(), 2u);
  ::chmod(file().c_str(), 0600);
  ::chmod(file().c_str(), 0644);
  EXPECT_EQ(settledUpdates(), 2u);
  // Removing the file adds no update and its return adds one: the count runs 2 after the start, 2
  // after the mode changes, 2 after the removal and 3 after the save.
  fs::remove(file());
  EXPECT_EQ(settledUpdates(), 2u);
  save({{"baseUrl", "https://back.example/"}});
  EXPECT_EQ(settledUpdates(), 3u);
  main.run([&] { EXPECT_EQ(info->generalData.wrappedValue().baseUrl, "https://back.example/"); });
}

TEST_F(AgentInfoTest, AFileThatCannotBeTakenKeepsThePreviousValues) {
  save({{"baseUrl", "https://good.example/"}});
  start();
  ASSERT_EQ(settledUpdates(), 2u);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "this is not JSON"},
      {"cut short", R"({"baseUrl": "https://cut.example/", "installCode": "AB)"},
      {"a member of the wrong type", R"({"baseUrl": "https://typed.example/", "agentId": 5})"},
      {"no object", "[1, 2]"},
  };
  // The cut and the wrongly typed texts carry a baseUrl of their own. Still finding good.example
  // afterwards shows that a file is taken whole or not at all, even when its first member could be
  // read.
  for (const auto& [name, text] : cases) {
    const auto temporary = file().string() + ".saving";
    // Written directly because save() dumps a JSON value and could not produce broken text.
    testing_support::writeFile(temporary, text);
    fs::rename(temporary, file());
    EXPECT_EQ(settledUpdates(), 2u) << name;
    main.run([&] {
      EXPECT_EQ(info->generalData.wrappedValue().baseUrl, "https://good.example/") << name;
      EXPECT_EQ(info->agentConfiguration.wrappedValue()->baseUrl, "https://good.example/") << name;
    });
  }
}

TEST_F(AgentInfoTest, WithTheDaemonDownThereIsNoCountAndEveryListIsEmpty) {
  auto script = core.script();
  script.applicablePolicyCount = 3;
  // The daemon has a count and a summary to give, so their absence later in the test comes from
  // its being stopped and not from an empty script.
  put(script, ClientItemType::fileFilter(), {summary(1)});
  core.setScript(script);
  save({{"baseUrl", "https://one.example/"}});
  start();
  ASSERT_EQ(settledUpdates(), 2u);
  core.stop();
  save({{"baseUrl", "https://down.example/"}});
  // An update whose calls fail still completes and is counted, and it still takes the new file's
  // baseUrl.
  ASSERT_EQ(settledUpdates(), 3u);
  main.run([&] {
    EXPECT_EQ(info->generalData.wrappedValue().baseUrl, "https://down.example/");
    EXPECT_FALSE(info->generalData.wrappedValue().applicablePolicyCount);
    const auto& summaries = info->clientItemSummaries.wrappedValue();
    EXPECT_EQ(summaries.size(), 7u);  // the merged key is absent when both lists are empty
    for (const auto& [kind, list] : summaries) EXPECT_TRUE(list.empty()) << kind.debugDescription();
    EXPECT_FALSE(summaries.contains(kConfigPolicy));
  });
}

TEST_F(AgentInfoTest, ConfigurationPoliciesOfBothKindsAreShownTogether) {
  const struct {
    const char* name;
    std::vector<zv::ClientItemSummary> config, mac;
    std::optional<std::vector<std::string>> merged;  // names under the merged key
  } cases[] = {
      {"both", {summary(1, "config")}, {summary(2, "mac")}, {{"config", "mac"}}},
      {"only the configuration kind", {}, {summary(2, "mac")}, {{"mac"}}},
      {"neither", {}, {}, std::nullopt},
  };
  for (const auto& [name, config, mac, merged] : cases) {
    wrenfield::ClientItemSummaries summaries;
    for (const auto& kind : ClientItemType::allCases()) summaries[kind] = {};
    summaries[kConfigPolicy] = config;
    summaries[kMacConfiguration] = mac;
    const auto result = wrenfield::mergeConfigurationPolicies(summaries);
    EXPECT_FALSE(result.contains(kMacConfiguration)) << name;
    // Nine kinds go in. Dropping the Mac key leaves 8, and when both configuration lists are empty
    // the merged key goes too, which leaves 7.
    EXPECT_EQ(result.size(), merged ? 8u : 7u) << name;
    if (!merged) continue;
    std::vector<std::string> names;
    for (const auto& item : result.at(kConfigPolicy)) names.push_back(item.name());
    // The order counts: names of the configuration kind come before those of the Mac kind.
    EXPECT_EQ(names, *merged) << name;
  }
}

// Each update waits for the one before; the newest configuration is the one that stays.
TEST_F(AgentInfoTest, FiftyWritesInASecondNeverOverlapAndTheNewestComesLast) {
  auto script = core.script();
  // With replies held for 20 ms and a save about every 20 ms, new files arrive while an update is
  // still running.
  script.delay = 20ms;
  core.setScript(script);
  save({{"baseUrl", "https://0.example/"}});
  start();
  ASSERT_EQ(settledUpdates(), 2u);
  for (int write = 1; write <= 50; ++write) {
    save({{"baseUrl", fmt::format("https://{}.example/", write)}});
    std::this_thread::sleep_for(20ms);
  }
  // Only the wait matters here; how many updates the fifty writes make is left open.
  settledUpdates();
  main.run([&] {
    ASSERT_FALSE(configurations.empty());
    EXPECT_EQ(configurations.back().baseUrl, "https://50.example/");
    EXPECT_EQ(info->generalData.wrappedValue().baseUrl, "https://50.example/");
  });
  // An update's calls all start after every call of the update before has been answered.
  auto calls = core.calls();
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return a.started < b.started; });
  for (std::size_t index = 0; index < calls.size(); ++index) {
    // The count call marks where an update begins: if one starts at 300 ms, each call sorted
    // before it must have been answered by 300 ms. Summary calls are skipped because those of one
    // update may overlap each other.
    if (calls[index].method != "applicablePolicyCountWith:") continue;
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      // A call without an answer time would make the dereference below invalid, and it would also
      // mean an update began while that call was still open.
      ASSERT_TRUE(calls[earlier].answered);
      EXPECT_LE(*calls[earlier].answered, calls[index].started) << index;
    }
  }
  // The nine summary calls of an update are made together (one may already be answered when
  // the last starts, on a busy machine), never more than one update's worth.
  EXPECT_GE(core.maxInFlight(), 2u);
  EXPECT_LE(core.maxInFlight(), 9u);
}

TEST_F(AgentInfoTest, HugeAndOddRepliesAreTaken) {
  auto script = core.script();
  std::vector<zv::ClientItemSummary> many;
  many.reserve(100000);
  for (int number = 0; number < 100000; ++number) many.push_back(summary(number));
  put(script, ClientItemType::clientCommand(), std::move(many));
  // Markup, control characters, an escape sequence, a right-to-left override and 64 KiB of letters
  // in one name. It must arrive byte for byte, because cleaning a name for display is not the
  // agent state's work.
  const std::string odd = "<b>bold</b>\x01\x1b[31m\u202e" + std::string(64 * 1024, 'n');
  put(script, ClientItemType::fileFilter(),
      {summary(1, odd), summary(2, "latest", zv::ClientItemSummary::Date::max()),
       summary(3, "earliest", zv::ClientItemSummary::Date::min())});
  core.setScript(script);
  save({{"baseUrl", "https://one.example/"}});
  start();
  // About four seconds of processor time, which a machine running the whole suite beside a
  // build stretches past half a minute: the bound only catches an update that never comes.
  ASSERT_TRUE(eventually([&] { return updates() >= 1; }, 180s));
  main.run([&] {
    const auto& summaries = info->clientItemSummaries.wrappedValue();
    EXPECT_EQ(summaries.at(ClientItemType::clientCommand()).size(), 100000u);
    ASSERT_EQ(summaries.at(ClientItemType::fileFilter()).size(), 3u);
    EXPECT_EQ(summaries.at(ClientItemType::fileFilter())[0].name(), odd);
  });
}

TEST_F(AgentInfoTest, WithoutAFileTheCreationValuesStay) {
  start();
  // With a file present the count settles at 2 after start(); without one, neither read makes an
  // update.
  EXPECT_EQ(settledUpdates(), 0u);
  main.run([&] {
    const auto& data = info->generalData.wrappedValue();
    EXPECT_EQ(data.currentUserName, "tester");
    EXPECT_EQ(data.version, "9.9");
    EXPECT_EQ(data.computerName, "host");
    EXPECT_FALSE(data.baseUrl);
    EXPECT_FALSE(info->agentConfiguration.wrappedValue());
    EXPECT_TRUE(info->clientItemSummaries.wrappedValue().empty());
  });
  // Hidden content follows nothing.
  main.run([&] { info->cancelLoad(); });
  save({{"baseUrl", "https://late.example/"}});
  EXPECT_EQ(settledUpdates(), 0u);
}

}  // namespace
}  // namespace wrenfield_tests
