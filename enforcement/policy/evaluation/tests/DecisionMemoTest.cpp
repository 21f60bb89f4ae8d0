#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "enforcement/policy/evaluation/tests/EvaluationFixture.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/FileHashCache.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "platform/files/FileVersion.h"
#include "platform/io/UniqueFd.h"
#include "platform/log/LogSystem.h"
#include "platform/volumes/MountTableChanges.h"
#include "testing/support/MixedPolicySet.h"

namespace {

using Kept = qel::ConsultedFacts;

// Everything a launch's evaluation leads to that anyone sees.
struct Seen {
  std::int32_t response = 0;
  std::vector<std::string> actions;
  std::vector<std::string> events;
  std::vector<std::string> lines;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  out << seen.response << " actions [" << fmt::format("{}", fmt::join(seen.actions, ", "))
      << "] events [" << fmt::format("{}", fmt::join(seen.events, ", ")) << "] lines ["
      << fmt::format("{}", fmt::join(seen.lines, " | ")) << "]";
  return out;
}

using evaluation_tests::localTime;
using evaluation_tests::strings;

std::string daytime() { return evaluation_tests::sameDaySpan("PT8H", "PT18H"); }

class DecisionMemoTest : public evaluation_tests::EvaluationFixture {
 protected:
  void SetUp() override {
    tool = root / "/opt/tools/zz-tool";
    testing_support::writeFile(tool, "#!/bin/sh\nexit 0\n");
    other = root / "/opt/tools/other-tool";
    testing_support::writeFile(other, "#!/bin/sh\nexit 1\n");
    database().add({item("DenyExecuteContract", "DENY")});
    qel::FilterFacts::setClockForTesting([] { return localTime(17, 0); });
    // Decisions are kept only while nothing below information level is written.
    platform::LogSystem::setDefaultMinimumLevel(platform::LogLevel::Info);
    // The account files were written just now: kept at once, as if they had settled.
    platform::AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(0));
    settle(tool);
    settle(other);
  }
  void TearDown() override {
    platform::AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(2));
  }

  // A file's times must lie far enough back to tell a later change apart.
  static void settle(const std::filesystem::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat status {};
    while (::stat(file.c_str(), &status) == 0 &&
           !platform::FileVersion::of(status).settledFor(std::chrono::milliseconds(25)) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // One launch of the file by alice: a fresh record, its file handed over as a launch's is.
  Seen launch(const std::filesystem::path& file, uid_t uid = 1501) {
    auto record = process(file, uid);
    EXPECT_TRUE(record);
    if (!record) return {};
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const qel::LaunchFacts::Scope facts({record->pid, std::nullopt, fd.get(), std::nullopt});
    {
      std::lock_guard lock(events->mutex);
      events->events.clear();
    }
    log->clear();
    Seen seen;
    auto result = evaluator.evaluatePoliciesForProc(*record);
    EXPECT_TRUE(result);
    if (!result) return seen;
    evaluation_tests::applyActions(*result, *record);
    seen.response = result->getKernelResponse();
    seen.actions = evaluation_tests::actionsOf(*result);
    for (const auto& applied : result->appliedPolicies())
      seen.actions.push_back(fmt::format("pass {} {}", applied.pass, applied.policy->ItemId));
    {
      std::lock_guard lock(events->mutex);
      seen.events = events->events;
    }
    for (const auto& line : log->lines()) seen.lines.push_back(line.message);
    return seen;
  }

  void load(const std::vector<Item>& items, const std::vector<std::string>& enabled) {
    database().add(items);
    ASSERT_TRUE(reload(enabled));
  }

  std::filesystem::path tool, other;
  int items_ = 0;
};

// Every filter kind, and every policy shape of the benchmarks' mixed set, evaluated fresh and
// then answered from the memo where its facts allow: the same answer, actions, events and
// lines either way; kept only when it read nothing but the launch's identity.
TEST_F(DecisionMemoTest, KeptDecisionsAnswerAsFreshOnesDo) {
  const bool contentKept = [&] {
    const platform::UniqueFd fd(::open(tool.c_str(), O_RDONLY | O_CLOEXEC));
    return qel::FileHashCache::versionHolds(fd.get());
  }();
  auto record = process(tool);
  ASSERT_TRUE(record);
  const auto sha1 = qel::QELHelperMethods::base64StringFromHex(*record->fileInfo->SHA1());
  const auto folder = record->fileInfo->directory();
  struct Case {
    std::string type;
    std::string body;
    Kept reads;
  };
  std::vector<Case> cases = {
      {"FileSpecificationFilterContract", "<FilePath>" + folder + "</FilePath>", Kept::Identity},
      {"FileSpecificationFilterContract", "<FileSpec>zz-tool</FileSpec>", Kept::Identity},
      {"FileSpecificationFilterContract", "<FileSpec>(^zz-)</FileSpec>", Kept::Identity},
      {"FileSpecificationFilterContract", "<FileSpec>nothing</FileSpec>", Kept::Identity},
      {"FileSpecificationFilterContract",
       "<FilePath>" + folder + "</FilePath><DriveTypes>1</DriveTypes>", Kept::Other},
      {"FileHashFilterContract",
       strings("Sha1Hashes", {sha1}) + "<IsIncludeFilter>true</IsIncludeFilter>", Kept::Content},
      {"FileHashFilterContract", strings("Sha1Hashes", {sha1}), Kept::Content},
      {"MachOHeaderFilterContract",
       "<FileType><a:string>f298c7c2-505b-4c69-8cad-4f7ad8054f58</a:string><a:string>2"
       "</a:string></FileType>",
       Kept::Content},
      {"UserContextUnixFilterContract", strings("SpecificLocalAccountNames", {"alice"}),
       Kept::Identity},
      {"UserContextUnixFilterContract", strings("SpecificLocalGroupNames", {"staff"}),
       Kept::Identity},
      {"FileExistenceFilterContract", "<FilePath>" + other.string() + "</FilePath>", Kept::Other},
      {"TimeOfDayFilterContract", daytime(), Kept::Other},
      {"CommandlineFilterContract", "<Commandline>zz</Commandline><Option>1</Option>", Kept::Other},
      {"AppBundleFilterContract", "<BundleName>zz</BundleName>", Kept::Other},
      {"SecondaryFileFilterContract", "", Kept::Other},
  };
  // The mixed set's shapes, one policy each.
  const auto mixed = testing_support::MixedPolicySet::make(14, true);
  database().add({mixed.items.front()});
  for (std::size_t i = 0; i < mixed.policyIds.size(); ++i) {
    const auto& filter = mixed.items[1 + 2 * i];
    const auto& policy = mixed.items[2 + 2 * i];
    SCOPED_TRACE(filter.xml);
    load({filter, policy}, {policy.guid});
    const auto fresh = launch(tool);
    EXPECT_EQ(launch(tool), fresh);
    EXPECT_EQ(fresh.response, qel::QELPolicyEvaluationResult::kNoPolicy);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    const auto id = fmt::format("F{}", ++items_);
    load({item(c.type, id, c.body), policy("P" + id, "policy", 1,
                                           denyIf("PositiveFileFilterIds", {id}) +
                                               "<SendActionEvent>true</SendActionEvent>")},
         {"P" + id});
    const auto fresh = launch(tool);
    const bool kept = c.reads == Kept::Identity || (c.reads == Kept::Content && contentKept);
    EXPECT_EQ(evaluator.decisionsKept(), kept ? 1u : 0u);
    EXPECT_EQ(launch(tool), fresh);
    EXPECT_EQ(launch(tool), fresh);
  }
}

// A kept decision is only an answer for as long as its facts hold: another user, another file
// or a changed one, other policies, other accounts, other mounts are decided anew; the actions
// of the policies that applied still run at every launch.
TEST_F(DecisionMemoTest, WhatAKeptDecisionRestsOnIsCheckedAtEveryLaunch) {
  load({item("UserContextUnixFilterContract", "ALICE",
             strings("SpecificLocalAccountNames", {"alice"})),
        item("FileSpecificationFilterContract", "ZZ", "<FileSpec>zz-tool</FileSpec>"),
        policy("BY-USER", "by user", 1,
               contract_tests::idList("ManditoryFilterIds", {"ALICE"}) +
                   denyIf("PositiveFileFilterIds", {"ZZ"}) +
                   "<SendActionEvent>true</SendActionEvent>")},
       {"BY-USER"});
  const auto denied = launch(tool);
  EXPECT_EQ(denied.response, qel::QELPolicyEvaluationResult::kDeny);
  EXPECT_EQ(evaluator.decisionsKept(), 1u);
  for (int again = 0; again < 2; ++again) {
    // The deny's action and the policy's event come again with every launch.
    const auto repeated = launch(tool);
    EXPECT_EQ(repeated, denied);
    EXPECT_EQ(repeated.events, std::vector<std::string>{"BY-USER"});
  }
  EXPECT_EQ(launch(tool, 1502).response, qel::QELPolicyEvaluationResult::kNoPolicy);
  EXPECT_EQ(launch(other).response, qel::QELPolicyEvaluationResult::kNoPolicy);
  EXPECT_EQ(evaluator.decisionsKept(), 3u);

  // Another mount table: everything kept goes.
  platform::mountTableChanges().fetch_add(1);
  EXPECT_EQ(launch(tool), denied);
  EXPECT_EQ(evaluator.decisionsKept(), 1u);

  // User 1501 is someone else now.
  testing_support::writeFile(root / "/accounts/etc/passwd",
                             "root:x:0:0:root:/root:/bin/sh\n"
                             "carol:x:1501:1501:Carol:/Users/carol:/bin/sh\n"
                             "bob:x:1502:20:Bob:/Users/bob:/bin/sh\n");
  EXPECT_EQ(launch(tool).response, qel::QELPolicyEvaluationResult::kNoPolicy);

  // The file changed: another version, decided anew.
  testing_support::writeFile(root / "/accounts/etc/passwd",
                             "root:x:0:0:root:/root:/bin/sh\n"
                             "alice:x:1501:1501:Alice:/Users/alice:/bin/sh\n");
  EXPECT_EQ(launch(tool), denied);
  ASSERT_EQ(::truncate(tool.c_str(), 0), 0);
  testing_support::writeFile(tool, "#!/bin/sh\nexit 2\n");
  settle(tool);
  const auto kept = evaluator.decisionsKept();
  EXPECT_EQ(launch(tool), denied);
  EXPECT_EQ(evaluator.decisionsKept(), kept + 1);

  // Other policies: nothing kept applies.
  load({policy("NONE", "none", 1, denyIf("PositiveFileFilterIds", {"ZZ"}))}, {"NONE"});
  EXPECT_EQ(evaluator.decisionsKept(), 0u);
  EXPECT_EQ(launch(tool).events, std::vector<std::string>{});
}

// A root launch meets policies for users only while its program awaits an advanced message's
// answer: that answer is asked again before a kept decision is reused.
TEST_F(DecisionMemoTest, AnAwaitedAnswerIsAskedAgainBeforeAKeptDecisionIsReused) {
  load({item("FileSpecificationFilterContract", "ZZ", "<FileSpec>zz-tool</FileSpec>"),
        policy("USERS", "users", 1, denyIf("PositiveFileFilterIds", {"ZZ"}))},
       {"USERS"});
  EXPECT_EQ(launch(tool, 0).response, qel::QELPolicyEvaluationResult::kNoPolicy);
  EXPECT_EQ(launch(tool, 0).response, qel::QELPolicyEvaluationResult::kNoPolicy);
  EXPECT_EQ(evaluator.decisionsKept(), 1u);
  {
    std::lock_guard lock(controller->mutex);
    controller->targets.insert(tool.string());
  }
  EXPECT_EQ(launch(tool, 0).response, qel::QELPolicyEvaluationResult::kDeny);
  EXPECT_EQ(launch(tool, 0).response, qel::QELPolicyEvaluationResult::kDeny);
  {
    std::lock_guard lock(controller->mutex);
    controller->targets.clear();
  }
  EXPECT_EQ(launch(tool, 0).response, qel::QELPolicyEvaluationResult::kNoPolicy);
}

// Facts that change on their own are read again at every launch.
TEST_F(DecisionMemoTest, TheTimeOfDayIsAskedAtEveryLaunch) {
  load({item("TimeOfDayFilterContract", "DAY", daytime()),
        policy("DAYTIME", "daytime", 1, denyIf("PositiveFileFilterIds", {"DAY"}))},
       {"DAYTIME"});
  EXPECT_EQ(launch(tool).response, qel::QELPolicyEvaluationResult::kDeny);
  qel::FilterFacts::setClockForTesting([] { return localTime(20, 0); });
  EXPECT_EQ(launch(tool).response, qel::QELPolicyEvaluationResult::kNoPolicy);
  EXPECT_EQ(evaluator.decisionsKept(), 0u);
}

}  // namespace
