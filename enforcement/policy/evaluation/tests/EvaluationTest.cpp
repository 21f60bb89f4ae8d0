/*
 * Runs the policy evaluator against small policy sets and checks the kernel response (20 allow, 21
 * deny, 22 when nothing set it), the collected actions with their owning policies, the passes in
 * which policies applied, and the events sent. SetUp stores every policy once, and each test picks
 * the enabled ones by passing ids to reload. The launched file is a small tool whose parent is
 * this test program, so both the process pass and the parent pass have something to match. Further
 * tests cover processes that are not evaluated, path exclusions, filters that cannot give an
 * answer, and evaluation during reloads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/evaluation/tests/EvaluationFixture.h"
#include "enforcement/policy/records/DecisionRefusal.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "platform/log/LogSystem.h"

using evaluation_tests::actionsOf;
using evaluation_tests::applyActions;
using qel::QELPolicyEvaluationResult;

namespace {

// The element name is used for both tags: flag("EndsProcessing") gives
// "<EndsProcessing>true</EndsProcessing>".
std::string flag(std::string_view element) { return fmt::format("<{0}>true</{0}>", element); }

// Holds the policies shared by the tests. The number given to each is its priority, and lower
// numbers come first within a pass: ALLOW2 (2) is applied before UNKNOWN (5). The pass outranks
// the priority, so STAGE2 comes last although its number is 0.
class EvaluationTest : public evaluation_tests::EvaluationFixture {
 protected:
  void SetUp() override {
    // The file name is what F_TOOL matches, so renaming the tool would stop END1 from applying.
    tool = root / "/opt/apps/tool";
    testing_support::writeFile(tool, "#!/bin/sh\n");
    // The parent is this test program, as a root process (not interactive).
    parent = qel::QELProcInfo::initWithProcessId(::getpid(), 1, std::nullopt);
    ASSERT_NE(parent, nullptr);
    parent->uid = 0;
    parent->gid = 0;
    // Files the changed record under this program's pid, which process() gives as the parent, so
    // that the evaluator works with a root parent whoever runs the tests. TearDown takes it out
    // again.
    qel::QELProcInfo::setKnownProcessInfoForPid(::getpid(), parent);
    // Read from the running program, so F_PARENT matches whatever the test binary is called.
    const auto parentName = parent->fileInfo->filename();

    using contract_tests::idList;
    // CHILD and NOTHING both filter on the parent's name, so neither applies to the tool itself.
    // In the parent pass CHILD applies because it is flagged for all processes, while NOTHING
    // lacks the flag and is skipped there as well.
    database().add({
        item("DenyExecuteContract", "DENY"),
        item("DisplayUserMessageContract", "MSG"),
        item("DisplayAdvancedMessageContract", "ADV"),
        item("AllowCopyContract", "COPY"),
        item("QuarantineFileContract", "QUAR"),
        item("FileSpecificationFilterContract", "F_TOOL", "<FileSpec>tool</FileSpec>"),
        item("FileSpecificationFilterContract", "F_PARENT",
             fmt::format("<FileSpec>{}</FileSpec>", parentName)),
        policy("END1", "ends", 1,
               idList("PositiveFileFilterIds", {"F_TOOL"}) +
                   idList("ApplicationActionIds", {"DENY"}) + flag("EndsProcessing") +
                   flag("SendActionEvent")),
        policy("ALLOW2", "allows", 2, idList("ApplicationActionIds", {"MSG", "DENY"})),
        policy("CHILD", "child", 3,
               idList("PositiveFileFilterIds", {"F_PARENT"}) +
                   idList("ChildApplicationActionIds", {"ADV"}) +
                   idList("ApplicationActionIds", {"COPY"}) + flag("AppliesToAllProcesses")),
        policy("CHILDEND", "child ends", 4,
               idList("ChildApplicationActionIds", {"COPY"}) + flag("EndsProcessingChild") +
                   flag("AppliesToAllProcesses")),
        policy("STAGE2", "second stage", 0,
               idList("ApplicationActionIds", {"MSG"}) + flag("Stage2Processing")),
        policy("UNKNOWN", "unknown action", 5, idList("ApplicationActionIds", {"QUAR", "DENY"})),
        policy("NOTHING", "never", 6,
               idList("PositiveFileFilterIds", {"F_PARENT"}) +
                   idList("ApplicationActionIds", {"DENY"})),
    });
  }
  // Removes the record filed under this pid, so the next test starts with its own.
  void TearDown() override { qel::QELProcInfo::processDidExitWithId(::getpid()); }

  std::filesystem::path tool;
  std::shared_ptr<qel::QELProcInfo> parent;
};

// Evaluates the same launch under different enabled sets. Each case checks the result first as
// evaluated and then again after its actions are applied, since evaluating only collects them.
TEST_F(EvaluationTest, PassesCollectActionsWithTheirPolicies) {
  struct Case {
    std::vector<std::string> enabled;
    std::int32_t response;
    std::vector<std::string> actions;
    std::vector<std::string> applied;  // "pass:policy"
    std::vector<std::string> events;
  };
  // Take ALLOW2, CHILD and STAGE2. Pass 1 adds DENY and MSG from ALLOW2, pass 2 adds ADV from
  // CHILD's child list, and pass 3 applies STAGE2, whose MSG already belongs to ALLOW2. STAGE2 is
  // thus listed as applied but owns no action. MSG and ADV both allow after the deny, and the
  // response stays 21.
  const std::vector<Case> cases = {
      // Ends in the first pass: neither the parent pass nor stage 2 is consulted.
      {{"END1", "ALLOW2", "STAGE2", "CHILD"}, 21, {"DENY<-END1"}, {"1:END1"}, {"END1"}},
      // The first policy owns a shared action. A policy's actions come in the order of their
      // rows in the database.
      {{"UNKNOWN", "ALLOW2"}, 21, {"DENY<-ALLOW2", "MSG<-ALLOW2"}, {"1:ALLOW2", "1:UNKNOWN"}, {}},
      // Child actions only in the parent pass; the deny stays whatever is applied after it; a
      // non-interactive parent skips the policies not meant for every process.
      {{"ALLOW2", "CHILD", "STAGE2"},
       21,
       {"DENY<-ALLOW2", "MSG<-ALLOW2", "ADV<-CHILD"},
       {"1:ALLOW2", "2:CHILD", "3:STAGE2"},
       {}},
      // A parent pass that ends child processing stops before stage 2.
      {{"CHILDEND", "STAGE2"}, 22, {"COPY<-CHILDEND"}, {"1:CHILDEND", "2:CHILDEND"}, {}},
      // An action that no applier knows is dropped; the others stay.
      {{"UNKNOWN"}, 21, {"DENY<-UNKNOWN"}, {"1:UNKNOWN"}, {}},
      {{"NOTHING"}, 22, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.enabled, ",")));
    // The fake keeps adding to its list, so without this a case would also see the events of the
    // cases before it.
    events->events.clear();
    ASSERT_TRUE(reload(c.enabled));
    // The explicit this is needed: inside its own initialiser, the plain name would already mean
    // the new variable.
    auto process = this->process(tool);
    ASSERT_TRUE(process);
    auto result = evaluator.evaluatePoliciesForProc(*process);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->statusCode, 0);
    EXPECT_FALSE(result->storedEvent) << "only actions make the stored event";
    // Has to follow the check above, as applying a deny is what fills in the stored event.
    applyActions(*result, *process);
    EXPECT_EQ(result->getKernelResponse(), c.response);
    // The deny's event carries the policy the result kept with the action.
    const auto* deny = result->getActionById("DENY");
    // The event and the deny action must be present or absent together. CHILDEND, for example,
    // collects only COPY and so leaves no event.
    ASSERT_EQ(result->storedEvent.has_value(), deny != nullptr);
    if (deny) {
      EXPECT_EQ(result->storedEvent->policyId, deny->policy->ItemId);
    }
    EXPECT_EQ(actionsOf(*result), c.actions);
    std::vector<std::string> applied;
    // Pass 1 is the process itself, 2 its parent and 3 the second stage, so "2:CHILD" means that
    // CHILD applied through the parent.
    for (const auto& entry : result->appliedPolicies())
      applied.push_back(fmt::format("{}:{}", entry.pass, entry.policy->ItemId));
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(result->didPoliciesApply, !c.applied.empty());
    EXPECT_EQ(events->events, c.events);
    // Only the event list is cleared between cases, so the last path may still come from an
    // earlier case when no event was sent.
    if (!c.events.empty()) {
      EXPECT_EQ(events->lastPath, process->fileInfo->path());
    }
  }
  EXPECT_TRUE(log->contains("Unknown type for action QuarantineFileContract QUAR (QUAR)"));
  EXPECT_NE(std::find(advanced->before().begin(), advanced->before().end(), "ADV<-CHILD"),
            advanced->before().end());
}

// The lines of policies left out are written only while the evaluator's subsystem logs at
// debug level, and the answer is the same either way.
TEST_F(EvaluationTest, LinesOfPoliciesLeftOutAreWrittenOnlyAtDebugLevel) {
  // NOTHING is left out twice for different reasons, and each has its own line: its filter does
  // not match the tool, and it is not meant for a non-interactive parent.
  ASSERT_TRUE(reload({"NOTHING", "ALLOW2"}));
  const auto notApplying =
      fmt::format("Policy never (NOTHING) with priority 6 does not apply to process");
  const auto nonInteractive = fmt::format("via non-interactive process {} ({}) -- never (NOTHING)",
                                          ::getpid(), parent->fileInfo->path());
  for (const auto level : {platform::LogLevel::Default, platform::LogLevel::Debug}) {
    SCOPED_TRACE(static_cast<int>(level));
    // Drops the lines of the previous round, including those written by the reload, so each level
    // is judged on its own output.
    log->clear();
    platform::LogSystem::setMinimumLevel("com.velmora.qel", level);
    auto process = this->process(tool);
    ASSERT_TRUE(process);
    auto result = evaluator.evaluatePoliciesForProc(*process);
    // Put back before the result is checked, because a failing ASSERT returns at once and would
    // leave the level changed for later tests.
    platform::LogSystem::setMinimumLevel("com.velmora.qel", std::nullopt);
    ASSERT_NE(result, nullptr);
    applyActions(*result, *process);
    EXPECT_EQ(result->getKernelResponse(), 21);
    EXPECT_EQ(actionsOf(*result), (std::vector<std::string>{"DENY<-ALLOW2", "MSG<-ALLOW2"}));
    const bool written = level == platform::LogLevel::Debug;
    EXPECT_EQ(log->contains(notApplying), written);
    EXPECT_EQ(log->contains(nonInteractive), written);
  }
}

// Separates three outcomes that all come without actions: no policies loaded, a process that is
// ignored, and passes that ran but added nothing. The status code tells them apart.
TEST_F(EvaluationTest, StatusOfProcessesNotEvaluated) {
  auto process = this->process(tool);
  ASSERT_TRUE(process);
  // No policies loaded.
  ASSERT_TRUE(reload({}));
  auto result = evaluator.evaluatePoliciesForProc(*process);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->statusCode, QELPolicyEvaluationResult::kStatusNoPolicies);
  EXPECT_EQ(result->getKernelResponse(), 22);
  EXPECT_FALSE(result->hasActions());

  // pid 1 is never evaluated, with or without a configuration policy.
  ASSERT_TRUE(reload({"END1"}));
  // Uses the tool's path, which END1 would match, so only the pid can explain why no action is
  // collected.
  auto init = qel::QELProcInfo::initWithProcessId(1, 0, tool.string());
  ASSERT_TRUE(init);
  result = evaluator.evaluatePoliciesForProc(*init);
  EXPECT_EQ(result->statusCode, QELPolicyEvaluationResult::kStatusIgnored);
  EXPECT_FALSE(result->hasActions());

  // Without an execution controller every pass adds nothing.
  qel::ServiceContainer::registerService<qel::IExecutionControllerService>(nullptr);
  // END1 is still enabled and would deny this tool, so the empty result comes from the missing
  // controller. The status is nevertheless 0 and the response stays at 22.
  result = evaluator.evaluatePoliciesForProc(*process);
  // Registered again before the checks, since a failing ASSERT would otherwise leave the container
  // without a controller.
  qel::ServiceContainer::registerService<qel::IExecutionControllerService>(controller);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->statusCode, 0);
  EXPECT_FALSE(result->hasActions());
  EXPECT_EQ(result->getKernelResponse(), 22);
  EXPECT_TRUE(log->contains("QELExecutionController service not found in container."));
}

// Stores one exclusion at a time in a configuration policy, then evaluates a launch of a matching
// or nearly matching path.
TEST_F(EvaluationTest, ConfiguredExclusionsIgnoreProcesses) {
  struct Case {
    std::string exclusion;
    std::string executable;
    bool ignored;
  };
  // A plain entry covers the path itself and whatever lies below it, but only at a path separator:
  // "Tool.app" does not cover "Tool.app2". Plain entries are compared with case, while an entry
  // that starts with a parenthesis is a pattern, ignores case and may match anywhere in the path.
  const std::vector<Case> cases = {
      {"/Applications/Tool.app", "/Applications/Tool.app/Contents/MacOS/Tool", true},
      {"/Applications/Tool.app", "/Applications/Tool.app2/Tool", false},
      {"/Applications/Tool.app/Contents/MacOS/Tool", "/Applications/Tool.app/Contents/MacOS/Tool",
       true},
      {"/opt/*", "/opt/x", true},
      {"/opt/", "/opt/x", true},
      {"/opt/*", "/optx", false},
      {"(tool\\.APP/contents)", "/Applications/Tool.app/Contents/MacOS/Tool", true},
      // A pattern that does not compile excludes nothing, and is then compared as text.
      {"(", "/Applications/Tool.app/Contents/MacOS/Tool", false},
      {"/applications/tool.app", "/Applications/Tool.app/Contents/MacOS/Tool", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exclusion + " " + c.executable);
    const auto file = root / c.executable;
    testing_support::writeFile(file, "x");
    // The row of the previous case has the same id, so it goes before the new one is added.
    database().run("DELETE FROM ClientItem WHERE Guid = 'CFG';");
    database().add({configPolicy("CFG", 1)});
    // Replaces the XML of the row just added with one that carries the exclusion. Plain entries
    // get the test root in front, to agree with the path in the record. Patterns are stored as
    // they are, because a prefix would stop them from starting with a parenthesis.
    database().run(fmt::format(
        "UPDATE ClientItem SET Xml = {} WHERE Guid = 'CFG';",
        testing_support::ClientItemFixtureDatabase::literal(contract_tests::itemWithId(
            "ApplicationControlConfigPolicyContract", "CFG",
            fmt::format(
                "<Priority>1</Priority><PathExclusions><a:string>{}</a:string>"
                "</PathExclusions>",
                // The executable as the record resolves it: inside the test root.
                c.exclusion.starts_with('(') ? c.exclusion : (root / c.exclusion).string())))));
    ASSERT_TRUE(reload({"END1", "CFG"}));
    // Without this check, a configuration policy that failed to load would let the cases expecting
    // no exclusion pass for the wrong reason.
    ASSERT_TRUE(current.hasConfigPolicy());
    auto process = this->process(file);
    ASSERT_TRUE(process);
    const auto result = evaluator.evaluatePoliciesForProc(*process);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->statusCode == QELPolicyEvaluationResult::kStatusIgnored, c.ignored);
  }
}

// A launch whose name runs a pattern out of time, or whose digest a decision cannot make, is
// denied whatever the policy being matched would have done: neither may count as "no match",
// or a deny would fail open for a name made to backtrack or a file made large.
TEST_F(EvaluationTest, WhatALaunchMakesAFilterUnableToAnswerDeniesIt) {
  using contract_tests::idList;
  // SLOWALLOW carries only the user message, which allows. A deny under that policy can therefore
  // come only from the failed match.
  database().add({
      item("FileSpecificationFilterContract", "F_SLOW", "<FileSpec>(a+)+$</FileSpec>"),
      item("FileHashFilterContract", "F_HASH",
           "<Sha1Hashes><a:string>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</a:string></Sha1Hashes>"),
      policy(
          "SLOWDENY", "deny by pattern", 1,
          idList("PositiveFileFilterIds", {"F_SLOW"}) + idList("ApplicationActionIds", {"DENY"})),
      policy("SLOWALLOW", "allow by pattern", 1,
             idList("PositiveFileFilterIds", {"F_SLOW"}) + idList("ApplicationActionIds", {"MSG"})),
      policy(
          "HASHDENY", "deny by digest", 1,
          idList("PositiveFileFilterIds", {"F_HASH"}) + idList("ApplicationActionIds", {"DENY"})),
  });
  // The pattern (a+)+$ can split 40 letters into groups in 2^39 ways, and the final "!" keeps the
  // end anchor from matching after any of them. A backtracking matcher would try them all before
  // giving up.
  const auto backtracking = root / ("/opt/apps/" + std::string(40, 'a') + "!");
  testing_support::writeFile(backtracking, "x");
  // A reading deadline that has already passed, so the digest HASHDENY needs cannot be made even
  // for this tiny file.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const struct Case {
    const char* policy;
    std::filesystem::path file;
    std::optional<std::chrono::steady_clock::time_point> readUntil;
  } cases[] = {
      {"SLOWDENY", backtracking, std::nullopt},
      {"SLOWALLOW", backtracking, std::nullopt},
      {"HASHDENY", tool, past},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    ASSERT_TRUE(reload({c.policy}));
    auto process = this->process(c.file);
    ASSERT_TRUE(process);
    // A named variable, so the launch's facts stay in place during the evaluation below and end
    // with this round of the loop.
    const qel::LaunchFacts::Scope launch({process->pid, std::nullopt, -1, c.readUntil});
    const auto result = evaluator.evaluatePoliciesForProc(*process);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->wasSuccessful());
    // No actions are applied in this test, so the deny comes from the evaluator itself. That is
    // also why the action list is expected to be empty.
    EXPECT_EQ(result->getKernelResponse(), QELPolicyEvaluationResult::kDeny);
    EXPECT_FALSE(result->hasActions());
  }
}

// The response starts at 22, ignores the unknown value 19 and accepts 20. Once it is 21 nothing
// changes it, and applyActions relies on that: ALLOW2's deny is applied before its user message,
// whose allow must not undo it.
TEST(PolicyEvaluationResultTest, ADenyStaysAndBadResponsesAreRefused) {
  QELPolicyEvaluationResult result;
  EXPECT_EQ(result.getKernelResponse(), 22);
  result.setResponseToKernel(19);
  EXPECT_EQ(result.getKernelResponse(), 22);
  result.setResponseToKernel(20);
  EXPECT_EQ(result.getKernelResponse(), 20);
  result.setResponseToKernel(21);
  for (const std::int32_t later : {20, 22, 23}) {
    result.setResponseToKernel(later);
    EXPECT_EQ(result.getKernelResponse(), 21);
  }
}

TEST(FilterMatchingLogicTest, RegularExpressionsAreCaseInsensitiveUnanchoredAndBounded) {
  testing_support::LogCapture log;
  EXPECT_TRUE(qel::FilterMatchingLogic::doesRegexString("(tool)", "/APPS/TOOL.app"));
  EXPECT_TRUE(qel::FilterMatchingLogic::doesRegexString("^/apps", "/APPS/TOOL.app"));
  // The unclosed group does not compile. That counts as no match and leaves a log line, unlike a
  // match that runs out of time, which throws.
  EXPECT_FALSE(qel::FilterMatchingLogic::doesRegexString("(tool$", "/apps/tool"));
  EXPECT_TRUE(log->contains("NOMATCH: Regex rule (tool$ failed with error:"));
  // Catastrophic backtracking runs out of its time limit instead of holding the launch, and
  // leaves the filter without an answer: the evaluation is refused.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(qel::FilterMatchingLogic::doesRegexString("(a+)+$", std::string(40, 'a') + "!"),
               qel::DecisionRefusal);
  // A loose bound that tells a stopped match from one that runs on. It does not pin down the time
  // limit itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace

namespace {

// Four threads evaluate without pause while this thread swaps the policy set. Each evaluation has
// its own process record, but the evaluator, the fakes and the parent record are shared.
TEST_F(EvaluationTest, EvaluationsRunWhileThePolicySetReloads) {
  ASSERT_TRUE(reload({"END1", "ALLOW2"}));
  std::atomic<bool> stop = false;
  std::atomic<int> evaluated = 0;
  // Workers only count mistakes, and the main thread checks the total after joining them.
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto process = this->process(tool);
        auto result = process ? evaluator.evaluatePoliciesForProc(*process) : nullptr;
        // Whichever set an evaluation read, it read one whole set.
        if (!result || (result->statusCode != 0 && result->statusCode != 1)) ++wrong;
        // The valid counts follow from the two sets. END1 with ALLOW2 gives one action, as END1
        // ends processing after its deny, and ALLOW2 alone gives two, DENY and MSG. Any other
        // count would point to a mixture of sets.
        if (result && result->statusCode == 0 && actionsOf(*result).size() != 1 &&
            actionsOf(*result).size() != 2)
          ++wrong;
        ++evaluated;
      }
    });
  }
  // The test starts with both policies and even rounds load ALLOW2 alone, so every reload really
  // changes the set.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(reload(i % 2 == 0 ? std::vector<std::string>{"ALLOW2"}
                                  : std::vector<std::string>{"END1", "ALLOW2"}));
  }
  // Done while the workers still run, so the change to an empty set is exercised under load too.
  ASSERT_TRUE(reload({}));
  stop = true;
  for (auto& thread : threads) thread.join();
  // Without at least one evaluation, a count of zero mistakes would prove nothing.
  EXPECT_GT(evaluated.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
