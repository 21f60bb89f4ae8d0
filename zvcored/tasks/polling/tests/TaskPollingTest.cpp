// Task polling in process, against the development server and a real client item store, its
// timer held by the test.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "testing/companions/RecordingLocalSecurity.h"
#include "testing/support/Eventually.h"
#include "zvcored/core/tests/ManualTimer.h"
#include "zvcored/tasks/polling/TaskPolling.h"
#include "zvcored/tasks/tests/TaskEngineFixture.h"

using namespace zv;
using namespace tasks_tests;
using namespace std::chrono_literals;
using zv::tasks::TaskPolling;

namespace {

// Builds a task's input with the single parameter "Script". The outer json::array is spelled out
// to keep the list an array; the inner lists of pairs that begin with a string become objects,
// giving [{"Name": "Script", "Value": {...}}].
nlohmann::json script(const std::string& text) {
  return nlohmann::json::array(
      {{{"Name", "Script"}, {"Value", {{"ValueType", "System.String"}, {"Value", text}}}}});
}

// Runs the poller against the fixture's server with a timer that fires on demand. Most tests skip
// start() and call performTaskPolling on the test thread, so its effects can be checked as soon as
// it returns; the poller's own thread then has nothing to do. The interval test is the one that
// calls start() and has to wait for results.
class TaskPollingTest : public TaskEngineFixture {
 protected:
  void SetUp() override {
    TaskEngineFixture::SetUp();
    serveCommandItem(kShellScriptCommand, "ShellScriptCommand");
    serveCommandItem(kUnknownCommand, "UnknownCommand");
    // The context has no work yet; pollerWork, set up with the fixture's members, keeps run() from
    // returning at once.
    pollerThread = std::thread([this] { pollerContext.run(); });
    auto manual = std::make_unique<core_tests::ManualTimer>(300);
    // The raw pointer is taken before ownership moves into the poller, and may be used only as
    // long as the poller lives.
    timer = manual.get();
    poller = TaskPolling::make(
        {.configuration = configuration,
         .clientRequests =
             [this]() -> std::expected<std::unique_ptr<CoreClientRequesting>, ServerCallError> {
           auto client = CoreClientRequest::make(*configuration);
           if (!client) return std::unexpected(client.error());
           return std::move(*client);
         },
         .clientItems = manager,
         .commandFactory = std::make_shared<tasks::CommandFactory>(services())},
        pollerContext.get_executor(), std::move(manual));
  }
  // The order matters. The poller goes first, while its context and the base fixture still exist;
  // then the guard is dropped so that run() can return; then the thread is joined. Joining before
  // the guard is dropped would wait forever, and a thread left unjoined would end the process when
  // destroyed.
  void TearDown() override {
    poller.reset();
    pollerWork.reset();
    pollerThread.join();
    TaskEngineFixture::TearDown();
  }

  // A script that counts its runs in a file of the root.
  std::string countingScript() const { return "echo run >> '" + runsFile().string() + "'"; }
  std::filesystem::path runsFile() const { return root / "/runs.txt"; }
  // Each run of the script appends one line. Before the first run there is no file, the stream
  // fails to open and the count is 0, so tests may call this at any time.
  std::size_t runs() const {
    std::ifstream in(runsFile());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  std::size_t tasksRequests() const {
    std::size_t count = 0;
    // Adds 1 for each request whose path matches in full, so posts to /Agent/v1/taskStatus are not
    // counted.
    for (const auto& request : server->requests()) count += request.path == "/Agent/v1/tasks";
    return count;
  }

  // Must stay declared before pollerWork, whose initializer takes this context's executor.
  asio::io_context pollerContext;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pollerWork{
      pollerContext.get_executor()};
  std::thread pollerThread;
  core_tests::ManualTimer* timer = nullptr;
  std::shared_ptr<TaskPolling> poller;
};

}  // namespace

// One poll over two instances makes two posts: the first holds both in state 1, the second holds 2
// for the script and 4 for the command the factory cannot make.
TEST_F(TaskPollingTest, ReportsEveryInstanceExecutingThenItsFinalState) {
  testing_support::LogCapture log;
  // A long script is shown cut short in the log.
  const auto ran = server->addTask(kShellScriptCommand.uuidString(),
                                   script(countingScript() + " # " + std::string(3000, 'x')));
  const auto unknown = server->addTask(kUnknownCommand.uuidString());
  poller->performTaskPolling();

  EXPECT_EQ(runs(), 1u);
  const auto posts = server->taskStatusPosts();
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(posts[0].size(), 2u);
  for (const auto& status : posts[0]) {
    EXPECT_EQ(status["InstanceState"], 1);
    EXPECT_FALSE(status.contains("CompletionTime"));
    EXPECT_FALSE(status.contains("ExceptionMessage"));
  }
  // The last status recorded for an instance is the one from the second post.
  const auto closed = server->taskStatuses(ran).back();
  EXPECT_EQ(closed["InstanceState"], 2);
  EXPECT_EQ(closed["CommandId"], kShellScriptCommand.uuidString());
  EXPECT_TRUE(closed.contains("CompletionTime"));
  EXPECT_FALSE(closed.contains("ExceptionMessage"));
  EXPECT_FALSE(closed.contains("OutputValues"));
  const auto faulted = server->taskStatuses(unknown).back();
  EXPECT_EQ(faulted["InstanceState"], 4);
  EXPECT_EQ(faulted["ExceptionMessage"], "Unable to create a command.");
  EXPECT_TRUE(log->contains("Running task: " + ran + " with parameters: [\"Script\": \"echo run"));
  // The text is 3000 x's, 31 characters of script and punctuation, and the path of the runs file.
  // With 1024 bytes kept, 2007 plus the path's length are left out, so the first digit is 2 while
  // the exact count varies with the root.
  EXPECT_TRUE(log->contains("xxx... (2"));
  EXPECT_TRUE(log->contains(" more bytes left out)"));

  // Both were delivered, so the next poll has nothing to run or report.
  poller->performTaskPolling();
  // Still the two posts of the first poll: an empty list ends the second poll before either
  // report.
  EXPECT_EQ(server->taskStatusPosts().size(), 2u);
  EXPECT_TRUE(log->contains("0 task(s) received"));
}

// A password the local security daemon did not change, or accounts it did not provision, are
// tasks that failed: each is reported faulted with the daemon's own words, never closed as done.
TEST_F(TaskPollingTest, ALocalSecurityTaskTheDaemonFailsIsFaultedWithItsError) {
  const auto randomizeCommand = uuidLiteral("A774EDE4-5CEF-4905-928D-5A805357928D");
  const auto provisionCommand = uuidLiteral("B9522EAE-DD19-483C-A213-96E9DE10FC4F");
  serveCommandItem(randomizeCommand, "RandomizePasswordCommand");
  serveCommandItem(provisionCommand, "ProvisionSecurityCommand");
  auto localSecurity = std::make_shared<companions::RecordingLocalSecurity>();
  const auto served = companions::ServedCompanion::serve(localSecurity);
  ASSERT_TRUE(served);
  const auto noIds =
      nlohmann::json{{"ValueType", "System.Guid[]"}, {"Value", nlohmann::json::array()}};
  const auto provisionInput =
      nlohmann::json::array({{{"Name", "ProvisionedUserIds"}, {"Value", noIds}},
                             {{"Name", "ProvisionedUserGroupIds"}, {"Value", noIds}}});
  const auto randomizeInput = nlohmann::json::array(
      {{{"Name", "AccountName"}, {"Value", {{"ValueType", "System.String"}, {"Value", "cleo"}}}}});
  // The failing round comes first, on the same poller. Its faulted statuses are delivered, so
  // those instances have left the list before the second round begins.
  for (const auto answer : {companions::Answer::withError, companions::Answer::normally}) {
    const bool fails = answer == companions::Answer::withError;
    SCOPED_TRACE(fails ? "failed" : "done");
    // The error text is set in both rounds, but it must reach the status only when the daemon
    // answers with an error.
    localSecurity->setAnswer(answer, "The password was not updated.");
    testing_support::LogCapture log;
    const auto randomize = server->addTask(randomizeCommand.uuidString(), randomizeInput);
    const auto provision = server->addTask(provisionCommand.uuidString(), provisionInput);
    poller->performTaskPolling();
    for (const auto& instance : {randomize, provision}) {
      const auto status = server->taskStatuses(instance).back();
      EXPECT_EQ(status["InstanceState"], fails ? 4 : 2) << instance;
      if (fails) {
        EXPECT_EQ(status["ExceptionMessage"], "The password was not updated.");
        EXPECT_TRUE(
            log->contains("Task " + instance + " failed to run: The password was not updated."));
      } else {
        EXPECT_FALSE(status.contains("ExceptionMessage"));
      }
    }
  }
  // Two commands in two rounds make four calls. A faulted task that was run again in the second
  // round would raise the count.
  EXPECT_EQ(localSecurity->calls().size(), 4u);
}

TEST_F(TaskPollingTest, AnItemWithoutXmlFaultsAndAnItemNowhereIsHeld) {
  const auto withoutXml = uuidLiteral("0E0A0F01-7C1D-4E2B-9A55-00000000F001");
  // Saved straight into the store with nothing but its id, so the lookup succeeds and the missing
  // XML is what faults the task.
  ASSERT_TRUE(manager->clientItemDatabase()->save(ClientItem{.itemId = withoutXml}));
  const auto noXml = server->addTask(withoutXml.uuidString());
  const std::string missingItem = "0E0A0F02-7C1D-4E2B-9A55-00000000F002";
  const auto nowhere = server->addTask(missingItem);
  testing_support::LogCapture log;
  // Two polls, so that the second can show what is repeated for the held instance, the executing
  // report, and what is not, the log line.
  poller->performTaskPolling();
  poller->performTaskPolling();
  // Said once, naming the instance and the item it waits for.
  EXPECT_EQ(log->count("Task " + nowhere + " waits for its command item " + missingItem +
                       ", which cannot be had: the server has no such item"),
            1u);

  const auto statuses = server->taskStatuses(noXml);
  // Both statuses, executing and faulted, come from the first poll; once they were delivered the
  // second poll adds none.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses.back()["ExceptionMessage"], "Unable to access the xml.");
  // Reported executing at every poll, never finished.
  const auto held = server->taskStatuses(nowhere);
  ASSERT_EQ(held.size(), 2u);
  for (const auto& status : held) EXPECT_EQ(status["InstanceState"], 1);
}

TEST_F(TaskPollingTest, AnUnregisteredAgentAsksNothing) {
  testing_support::LogCapture log;
  // The task is added before the platform id is taken away, so there is something to fetch and run
  // if the check were missed.
  server->addTask(kShellScriptCommand.uuidString(), script(countingScript()));
  configuration->updatePlatformId(std::nullopt);
  poller->performTaskPolling();
  EXPECT_EQ(tasksRequests(), 0u);
  EXPECT_EQ(runs(), 0u);
  EXPECT_TRUE(log->contains("Tasks will not be polled because the agent is not registered"));
}

TEST_F(TaskPollingTest, AnUndeliveredFinalStatusRunsAgainUntilTheRetryLimit) {
  testing_support::LogCapture log;
  const auto instance = server->addTask(kShellScriptCommand.uuidString(), script(countingScript()));
  // Both posts of five polls fail.
  server->injectFault("/Agent/v1/taskStatus", {.status = 500, .times = 10});
  // Only the final post of each poll counts towards the limit, so the script runs five times. If
  // the executing posts counted too, the fifth failure would come in the third poll.
  for (int poll = 0; poll < 5; ++poll) poller->performTaskPolling();
  EXPECT_EQ(runs(), 5u);
  EXPECT_TRUE(
      log->contains("Removing task instance " + instance + " because it exceeded the retry limit"));
  // None of the ten posts was accepted, so the server has recorded no status for the instance.
  EXPECT_TRUE(server->taskStatuses(instance).empty());

  // The server still lists it: new again.
  poller->performTaskPolling();
  EXPECT_EQ(runs(), 6u);
  // The ten faults are used up, so the sixth poll delivers both its executing and its closed
  // status.
  ASSERT_EQ(server->taskStatuses(instance).size(), 2u);
  EXPECT_EQ(server->taskStatuses(instance).back()["InstanceState"], 2);
}

// Both listings carry the same InstanceId and arrive in one answer, so the second is dropped while
// the first is already being held.
TEST_F(TaskPollingTest, AnInstanceListedTwiceRunsOnce) {
  const std::string instance = "0E0A0F03-7C1D-4E2B-9A55-00000000F003";
  const nlohmann::json listed{{"InstanceId", instance},
                              {"CommandId", kShellScriptCommand.uuidString()},
                              {"TaskId", "0E0A0F04-7C1D-4E2B-9A55-00000000F004"},
                              {"Input", script(countingScript())}};
  server->addTaskInstance(listed);
  server->addTaskInstance(listed);
  poller->performTaskPolling();
  EXPECT_EQ(runs(), 1u);
  ASSERT_EQ(server->taskStatusPosts().front().size(), 1u);
  // One executing and one closed status; a second entry for the same id would double them.
  EXPECT_EQ(server->taskStatuses(instance).size(), 2u);
}

// Each case takes two polls: the first runs a task whose final status is lost, the second finds
// the listing broken and must run that task again from the list in memory.
TEST_F(TaskPollingTest, AFailedListingStillRunsTheInstancesHeld) {
  const std::string deep(1000000, '[');
  struct Case {
    const char* name;
    std::function<void()> breakListing;
  };
  const Case cases[] = {
      {"server error", [&] { server->injectFault("/Agent/v1/tasks", {.status = 500}); }},
      {"garbage",
       [&] { server->injectFault("/Agent/v1/tasks", {.kind = devserver::Fault::Kind::Garbage}); }},
      // Deep enough to exhaust the stack of code that copies or prints it: read no further.
      {"deep nesting", [&] { reply("GET", "/Agent/v1/tasks", 200, deep); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto instance =
        server->addTask(kShellScriptCommand.uuidString(), script(countingScript()));
    // The runs file is shared by all the cases, so the check below works on the difference.
    const auto before = runs();
    // The first poll's final status is not delivered, so the instance stays held.
    server->injectFault("/Agent/v1/taskStatus", {.status = 500, .times = 2});
    poller->performTaskPolling();
    // Cleared before the listing is broken, so that the second poll's status posts get through and
    // the instance leaves the list before the next case.
    server->clearFaults();
    test.breakListing();
    // Begun after the first poll, so the failure line looked for below can come only from the
    // second.
    testing_support::LogCapture log;
    poller->performTaskPolling();
    server->clearFaults();
    EXPECT_TRUE(log->contains("Failed to get tasks: ")) << test.name;
    // One run whose final status was lost and one run from the held list.
    EXPECT_EQ(runs(), before + 2);
    ASSERT_FALSE(server->taskStatuses(instance).empty());
    EXPECT_EQ(server->taskStatuses(instance).back()["InstanceState"], 2);
  }
}

TEST_F(TaskPollingTest, TheIntervalFollowsThePollingSettingAndEveryChangeReArmsIt) {
  poller->start();
  // start() does its work on the poller's thread. It resumes the timer last, so once this is seen
  // the observer is in place and the changes below cannot be missed.
  ASSERT_TRUE(testing_support::eventually([&] { return timer->resumed; }));
  struct Case {
    double milliseconds;
    double interval;
  };
  // 10000 and then 20000 both give 300 s, and the second change re-arms all the same.
  const Case cases[] = {{29999, 300},    {30000, 30},  {86400000, 86400},
                        {86400001, 300}, {10000, 300}, {20000, 300}};
  // Compared as a whole list, so a missed, repeated or misordered re-arm shows up, not just a
  // wrong last value.
  std::vector<double> expected;
  for (const auto& test : cases) {
    configuration->updateDkwImmediateTaskExecutionPollingIntervalMilliseconds(test.milliseconds);
    expected.push_back(test.interval);
    // Waits for each change to arrive before making the next, since the re-arming is posted to
    // another thread.
    ASSERT_TRUE(testing_support::eventually([&] { return timer->intervals() == expected; }))
        << test.milliseconds;
  }
  // The timing setting overrides the derived interval.
  setTiming(R"("taskPollingInterval": 0.5)");
  // Without the override this would give 40 s. The change is needed because writing the timing
  // setting does not itself re-arm the timer in this test.
  configuration->updateDkwImmediateTaskExecutionPollingIntervalMilliseconds(40000);
  expected.push_back(0.5);
  ASSERT_TRUE(testing_support::eventually([&] { return timer->intervals() == expected; }));

  // A tick polls, on the poller's own thread.
  timer->fire();
  // Exactly one request also shows that neither start() nor the interval changes polled on their
  // own.
  EXPECT_TRUE(testing_support::eventually([&] { return tasksRequests() == 1; }));
}
