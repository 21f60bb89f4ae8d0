// The commands that hand work to the companion daemons, against recording stand-ins served on
// the daemons' real sockets in the test root, with a real client item store.
#include <gtest/gtest.h>

#include "zvcored/clientitems/LocalSecurityServiceAccountProvisioning.h"
#include "zvcored/tasks/commands/fileinventory/FileLocationInventoryCommand.h"
#include "zvcored/tasks/commands/fileinventory/FileScanInventoryCommand.h"
#include "zvcored/tasks/commands/fileinventory/ResourceDiscoveryCommand.h"
#include "zvcored/tasks/commands/localsecurity/LocalUserGroupInventoryCommand.h"
#include "zvcored/tasks/commands/localsecurity/ProvisionSecurityCommand.h"
#include "zvcored/tasks/commands/localsecurity/ProvisionServiceAccountCommand.h"
#include "zvcored/tasks/commands/localsecurity/RandomizePasswordCommand.h"
#include "zvcored/tasks/tests/TaskEngineFixture.h"

using namespace zv;
using namespace zv::tasks;
using namespace tasks_tests;
using companions::Answer;

namespace {

// Runs the commands in process and checks both ends of each exchange: the result and log lines on
// the agent's side, and the calls a recorder took down on the daemon's side. The fixture serves
// one recorder per daemon; a test sets the recorder's answer and the reply limit, runs a command
// with hand-built parameters, then reads what was recorded. Sends may still be under way when a
// command returns, so the tests wait for a number of calls before they look at them. The item ids
// differ in where the item can be found: in the store, on the server, or in neither.
const Uuid kCompanionPolicy = uuidLiteral("0E0A0E00-7C1D-4E2B-9A55-00000000E000");
// Stored only in a test that calls storeAndServeUsers(); elsewhere it serves as a well-formed id
// with nothing behind it.
const Uuid kStored = uuidLiteral("0E0A0E01-7C1D-4E2B-9A55-00000000E001");
const Uuid kServerOnly = uuidLiteral("0E0A0E02-7C1D-4E2B-9A55-00000000E002");
// Must never be served, since the tests count on its lookup coming up empty.
const Uuid kNowhere = uuidLiteral("0E0A0E03-7C1D-4E2B-9A55-00000000E003");

class CompanionCommandsTest : public TaskEngineFixture {
 protected:
  // A null handle means a socket could not be served. The fatal assertion keeps the test body from
  // running, where the same fault would show up as puzzling send failures.
  void SetUp() override {
    TaskEngineFixture::SetUp();
    localSecurityService = companions::ServedCompanion::serve(localSecurity);
    fileInventoryService = companions::ServedCompanion::serve(fileInventory);
    ASSERT_TRUE(localSecurityService && fileInventoryService);
  }

  // One item stored before the run, one the server alone has, one nowhere.
  std::string provisionedUser(const Uuid& id) {
    // The id is part of the XML, so two users made here differ in their text and a swapped order
    // shows when contracts are compared.
    return testing_support::clientItemWithId("ProvisionedUserResourceContract", id.uuidString(),
                                             "<UserName>user</UserName>");
  }
  void storeAndServeUsers() {
    // Asking the manager for the item brings it from the server before the command runs. The
    // second item is served but not asked for, so its first lookup happens inside the command.
    serveItem(kStored, provisionedUser(kStored), ClientItemType::agentPolicy());
    ASSERT_TRUE(manager->getItem(kStored).value());
    serveItem(kServerOnly, provisionedUser(kServerOnly), ClientItemType::agentPolicy());
  }

  // The recorders are handed to the served companions in SetUp and kept here as well, so that a
  // test can set the answer and read the calls.
  std::shared_ptr<companions::RecordingLocalSecurity> localSecurity =
      std::make_shared<companions::RecordingLocalSecurity>();
  std::shared_ptr<companions::RecordingFileInventory> fileInventory =
      std::make_shared<companions::RecordingFileInventory>();
  // Declared after the recorders, so they are destroyed before them: the sockets go first, then
  // the objects that calls are delivered to.
  std::unique_ptr<companions::ServedCompanion> localSecurityService;
  std::unique_ptr<companions::ServedCompanion> fileInventoryService;
};

}  // namespace

// Runs the same parameters against a daemon that accepts, one that refuses and one that stays
// silent. The command has to carry the daemon's own error text into its result as well as into the
// log.
TEST_F(CompanionCommandsTest, ProvisionSecurityFailsWithTheDaemonsError) {
  storeAndServeUsers();
  // The id that cannot be found stands between the two that can, which shows that a skipped item
  // neither ends the loop nor leaves a gap. The group list is empty but present, because leaving
  // it out is an error.
  const CommandParameters parameters{
      {"ProvisionedUserIds", std::vector<Uuid>{kStored, kNowhere, kServerOnly}},
      {"ProvisionedUserGroupIds", std::vector<Uuid>{}}};
  struct Case {
    Answer answer;
    // Looked for in the log, and also the label that tells the cases apart in failure output.
    std::string line;
    std::string failure;  // the command's error; none when it succeeds
  };
  const std::string timedOut =
      "The call to the remote object proxy command "
      "provisionSecurityWithPolicyId:userContracts:groupContracts:with: timed out.";
  // The silent case has to stay last. Its call may arrive late or not at all, and one arriving
  // during a later case would upset that case's count.
  const Case cases[] = {
      {Answer::normally, "Provision Security finished successfully", ""},
      {Answer::withError, "Provision Security finished with an error: Provisioning refused.",
       "Provisioning refused."},
      {Answer::never, "Provision Security finished with an error: " + timedOut, timedOut},
  };
  // The recorder is not cleared between cases, so the expected number grows: 1 after the first
  // case, 2 after the second.
  std::size_t calls = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    // Only the daemon that never answers is waited out, briefly; one that answers gets a limit
    // no loaded machine reaches.
    const bool waitedOut = test.answer == Answer::never;
    // The limit is written before the command is made, so each case runs under its own.
    setTiming(waitedOut ? R"("commandReplyTimeout": 0.3)" : R"("commandReplyTimeout": 120)");
    localSecurity->setAnswer(test.answer, "Provisioning refused.");
    // A fresh capture for each case, so that the count of one skipped item below concerns this run
    // alone.
    testing_support::LogCapture log;
    const auto ran = ProvisionSecurityCommand(services()).run(parameters, kCompanionPolicy);
    // Success is compared as an empty text, which lets one expectation cover both outcomes and
    // print the unexpected error if there is one.
    EXPECT_EQ(ran ? "" : ran.error().description(), test.failure);
    EXPECT_TRUE(log->contains(test.line));
    // The caller that gave up may have done so before its call got there.
    if (waitedOut) continue;
    // The two that can be had, in the order asked for; the third only logged.
    const auto made = localSecurity->waitFor(++calls);
    // Stops here if the call never came, as back() on an empty list is undefined.
    ASSERT_EQ(made.size(), calls);
    const auto& call = made.back();
    EXPECT_EQ(call.id, kCompanionPolicy);
    // As stored: the server's signature included.
    EXPECT_EQ(call.userContracts,
              (std::vector<std::string>{*stored(kStored)->xml, *stored(kServerOnly)->xml}));
    EXPECT_TRUE(call.groupContracts.empty());
    EXPECT_EQ(
        log->count("No client item found for item ID " + kNowhere.uuidString() + "; skipping"), 1u);
  }
}

// Each case gets one parameter wrong and expects the error to name that one. The loop then shows
// that the refusals had no side effects on either daemon or on the server.
TEST_F(CompanionCommandsTest, ParametersOfTheWrongKindFailBeforeAnyCall) {
  struct Case {
    // Held as a function so that the command runs inside the loop, under the trace for its case.
    std::function<Command::Result()> run;
    const char* parameter;
  };
  const auto guidText = kStored.uuidString();
  const Case cases[] = {
      // GUIDs spelled as text are not GUIDs.
      {[&] {
         return ProvisionSecurityCommand(services())
             .run({{"ProvisionedUserIds", std::vector<std::string>{guidText}},
                   {"ProvisionedUserGroupIds", std::vector<Uuid>{}}},
                  kCompanionPolicy);
       },
       "ProvisionedUserIds"},
      {[&] {
         // The user list is empty yet accepted, so the check moves on and the error names the
         // absent group list.
         return ProvisionSecurityCommand(services())
             .run({{"ProvisionedUserIds", std::vector<Uuid>{}}}, kCompanionPolicy);
       },
       "ProvisionedUserGroupIds"},
      {[&] {
         return ProvisionServiceAccountCommand(services())
             .run({{"AgentCredentialsId", guidText}}, kCompanionPolicy);
       },
       "AgentCredentialsId"},
      {[&] {
         // The first list is valid and its item is not in the store here. If it were resolved
         // before the second list was checked, the server would see a request and the last
         // expectation would fail.
         return FileScanInventoryCommand(services())
             .run({{"FileSpecificationIds", std::vector<Uuid>{kStored}}}, kCompanionPolicy);
       },
       "ReportingSpecificationIds"},
      {[&] { return FileLocationInventoryCommand(services()).run({}, kCompanionPolicy); },
       "FileSpecificationIds"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.parameter);
    const auto ran = test.run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().description(), std::string("Parameter \"") + test.parameter +
                                             "\" was missing or had an invalid value.");
  }
  EXPECT_TRUE(localSecurity->calls().empty());
  EXPECT_TRUE(fileInventory->calls().empty());
  EXPECT_TRUE(server->requests().empty()) << "nothing was resolved";
}

TEST_F(CompanionCommandsTest, RandomizePasswordPassesEveryParameterOnAsText) {
  // One value of each kind the daemon has to receive as text: the integer 12 becomes "12", the
  // boolean becomes "true", and the id takes its usual spelling.
  const CommandParameters parameters{{"Length", std::int64_t{12}},
                                     {"AccountName", std::string("admin")},
                                     {"Notify", true},
                                     {"PolicyRef", kStored}};
  ASSERT_TRUE(RandomizePasswordCommand().run(parameters, kCompanionPolicy));
  // None of the parameters is required, so a run without them also succeeds and sends an empty
  // set.
  ASSERT_TRUE(RandomizePasswordCommand().run({}, kCompanionPolicy));
  // The second run starts after the first has returned, so the first recorded call is the one with
  // parameters.
  const auto calls = localSecurity->waitFor(2);
  const std::map<std::string, std::string> texts{{"AccountName", "admin"},
                                                 {"Length", "12"},
                                                 {"Notify", "true"},
                                                 {"PolicyRef", kStored.uuidString()}};
  EXPECT_EQ(calls[0].parameters, texts);
  EXPECT_EQ(calls[0].operation, "randomizePasswordWithPolicyId:parameters:with:");
  EXPECT_TRUE(calls[1].parameters.empty());
}

TEST_F(CompanionCommandsTest, TheServiceAccountAnswerIsLoggedAndNoAnswerFails) {
  // Puts the real provisioning in place, so that the request goes out to the recorder's socket. It
  // is set before services() is called for the commands below.
  provisioning = std::make_shared<LocalSecurityServiceAccountProvisioning>();
  const CommandParameters parameters{{"AgentCredentialsId", kStored}};

  // A daemon that answers gets a limit no loaded machine reaches; one that never does is
  // waited out briefly.
  setTiming(R"("serviceAccountProvisioningTimeout": 120)");
  // A daemon that says no has still answered: the command succeeds and the missing support is only
  // logged. Failure is kept for the case with no answer.
  localSecurity->setAnswer(Answer::withFalse);
  testing_support::LogCapture log;
  EXPECT_TRUE(ProvisionServiceAccountCommand(services()).run(parameters, kCompanionPolicy));
  EXPECT_TRUE(log->contains("Service account is not provisioned with Secure Token support."));
  ASSERT_FALSE(localSecurity->calls().empty());
  // For this operation the recorded id is that of the credentials, not the policy as in security
  // provisioning.
  EXPECT_EQ(localSecurity->calls().back().id, kStored);

  // Shortened only once the first command has its answer, so the brief limit applies to the silent
  // daemon alone.
  setTiming(R"("serviceAccountProvisioningTimeout": 0.3)");
  localSecurity->setAnswer(Answer::never);
  const auto ran = ProvisionServiceAccountCommand(services()).run(parameters, kCompanionPolicy);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().description(),
            "The call to the remote object proxy command "
            "provisionServiceAccountWithCredentialId:with: timed out.");
}

// These messages have no reply, so success means only that the message was sent. What arrived has
// to be read from the recorders.
TEST_F(CompanionCommandsTest, OneWayMessagesReachTheirDaemonOrFailWhenNoneListens) {
  const auto specification =
      testing_support::clientItemXml("valid/FileSpecificationFilterContract.xml");
  // Served but not fetched beforehand, so the first command has to get it from the server.
  serveItem(kServerOnly, specification, ClientItemType::agentPolicy());
  testing_support::LogCapture log;
  ASSERT_TRUE(
      FileLocationInventoryCommand(services())
          .run({{"FileSpecificationIds", std::vector<Uuid>{kServerOnly}}}, kCompanionPolicy));
  // The reporting id cannot be resolved; the scan is still requested, with an empty reporting
  // list.
  ASSERT_TRUE(FileScanInventoryCommand(services())
                  .run({{"FileSpecificationIds", std::vector<Uuid>{kServerOnly}},
                        {"ReportingSpecificationIds", std::vector<Uuid>{kNowhere}}},
                       kCompanionPolicy));
  // The stray parameter earns a warning in the log but does not stop the request.
  ASSERT_TRUE(ResourceDiscoveryCommand().run({{"Unexpected", true}}, kCompanionPolicy));
  ASSERT_TRUE(LocalUserGroupInventoryCommand().run({}, kCompanionPolicy));

  // Each went over a connection of its own: they may arrive in any order.
  const auto files = fileInventory->waitFor(3);
  ASSERT_EQ(files.size(), 3u);
  // Looks a call up by its operation. A missing one comes back as an empty call, so the comparison
  // fails with readable values and the end iterator is never dereferenced.
  const auto received = [&](std::string_view operation) {
    const auto found =
        std::ranges::find(files, operation, &companions::FileInventoryCall::operation);
    return found == files.end() ? companions::FileInventoryCall{} : *found;
  };
  // As stored: the server's signature included.
  const auto storedSpecification = *stored(kServerOnly)->xml;
  // Makes sure the stored text really is the file specification, as the comparisons below take it
  // as their expected value.
  EXPECT_NE(storedSpecification.find("<FilePath>/usr/local</FilePath>"), std::string::npos);
  EXPECT_EQ(received("fileLocationInventoryWithPolicyId:fileSpecifications:"),
            (companions::FileInventoryCall{"fileLocationInventoryWithPolicyId:fileSpecifications:",
                                           kCompanionPolicy,
                                           {storedSpecification},
                                           {},
                                           {}}));
  const auto scan =
      received("fileScanInventoryWithPolicyId:fileSpecifications:reportingSpecifications:");
  EXPECT_EQ(scan.fileSpecifications, std::vector<std::string>{storedSpecification});
  EXPECT_TRUE(scan.reportingSpecifications.empty());
  EXPECT_EQ(received("invokeResourceDiscoveryWithPolicyId:").policyId, kCompanionPolicy);
  EXPECT_TRUE(log->contains(
      "Command Invoke-ResourceDiscovery unexpectedly called with parameters; they will be "
      "ignored."));
  // Of the four commands this one alone goes to the local security daemon, hence a single call on
  // that recorder.
  EXPECT_EQ(localSecurity->waitFor(1).front().operation, "localUserGroupInventoryWithPolicyId:");

  // With nothing listening on its socket, the send fails the command.
  localSecurityService->stop();
  // Both recorders have been read by now, so stopping the services cannot cut off an earlier
  // message.
  fileInventoryService->stop();
  EXPECT_FALSE(LocalUserGroupInventoryCommand().run({}, kCompanionPolicy));
  EXPECT_FALSE(ResourceDiscoveryCommand().run({}, kCompanionPolicy));
}
