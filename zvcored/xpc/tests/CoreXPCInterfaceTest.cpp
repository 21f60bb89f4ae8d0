/*
 * Checks the core service from the caller's side: the answer to each call, the log line that
 * explains it, and what is left in the configuration, the database or the file system. Most calls
 * go through askCore() over the real socket, while the tests about who may call run the client
 * program under other names, users and paths. Items reach the database in two ways: store() writes
 * one directly, and serveItems() offers them on the development server for an update to fetch. The
 * last test holds up long work on purpose and shows that short calls still get through.
 */
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "base/server/catalogues/AgentPolicyType.h"
#include "base/server/catalogues/ClientItemType.h"
#include "platform/root/SystemRoot.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/UserPrograms.h"
#include "zvcored/xpc/tests/CoreXPCFixture.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

using Summaries = std::vector<ClientItemSummary>;
using OptionalText = std::optional<std::string>;

// An id that is neither stored nor served, for the lookups that must fail.
const Uuid kUnknownId = *Uuid::parse("0BADF00D-0000-4000-8000-000000000001");
// Served items: two scheduled commands and an application-control policy.
const Uuid onRegistration = *Uuid::parse("33333333-CCCC-4CCC-8CCC-000000000001");
const Uuid onBoot = *Uuid::parse("33333333-CCCC-4CCC-8CCC-000000000002");
const Uuid policy = *Uuid::parse("33333333-CCCC-4CCC-8CCC-000000000003");

// A sample item of the kind with its id, name and (for a scheduled command) triggers replaced.
std::string sampleXml(std::string_view kind, const Uuid& id, const std::string& name,
                      const std::string& triggers = "") {
  // The sample is edited as text. Both markers must occur in it, and only the first place where
  // the opening one is found is changed.
  auto xml = testing_support::clientItemXml("valid/" + std::string(kind) + ".xml");
  const auto replaceBetween = [&](const std::string& open, const std::string& close,
                                  const std::string& value) {
    const auto start = xml.find(open) + open.size();
    xml.replace(start, xml.find(close, start) - start, value);
  };
  // The marker leaves out the opening bracket, so that a tag with a namespace prefix matches as
  // well. With the name "First", whatever stood between "Name>" and the next "</" becomes "First".
  replaceBetween("ItemId>", "</", id.uuidString());
  replaceBetween("Name>", "</", name);
  // With no triggers given, the sample's own stay as they are.
  if (!triggers.empty()) replaceBetween("<Triggers>", "</Triggers>", triggers);
  return xml;
}

// A command with exactly one trigger, which takes the place of the sample's. The trigger's type
// decides whether an update runs the command: "RegistrationTrigger" does, "BootTrigger" does not.
std::string commandXml(const Uuid& id, const std::string& name, const std::string& trigger) {
  return sampleXml("RemoteScheduledClientCommandContract", id, name,
                   "<Trigger i:type=\"" + trigger + "\"><Repetition/></Trigger>");
}

class CoreXPCInterfaceTest : public CoreXPCFixture {};

class RegisteredCoreXPCInterfaceTest : public CoreXPCFixture {
 protected:
  // SetUp() reads the flag, so it has to be set while the fixture is constructed.
  RegisteredCoreXPCInterfaceTest() { registeredAgent = true; }

  // Writes an item straight to the database, with no server involved. The id is read out of the
  // XML, so the row and its content cannot disagree.
  Uuid store(const std::string& xml) {
    const auto made = XmlBasedContractFactory::shared().makeBasicContract(xml);
    EXPECT_TRUE(made);
    ClientItem item;
    item.itemId = made->itemId();
    item.xml = xml;
    EXPECT_TRUE(database().save(item));
    return item.itemId;
  }

  // Every served item applies to this agent; `name` tells one version from the next.
  void serveItems(const std::string& name) {
    using Kind = AgentPolicyType::Kind;
    // The ids stay the same from call to call and only the XML differs. Serving "Changed" after
    // "First" therefore makes the next update report the items as updated, not as new.
    const auto put = [&](const Uuid& id, const std::string& xml, Kind kind) {
      server->clientItems().put({.itemId = id.uuidString(),
                                 .xml = xml,
                                 .typeId = ClientItemType::agentPolicy().id().uuidString(),
                                 .subtypeId = AgentPolicyType(kind).id().uuidString(),
                                 .applicable = true});
    };
    put(onRegistration, commandXml(onRegistration, name, "RegistrationTrigger"),
        Kind::RemoteScheduledClientCommand);
    put(onBoot, commandXml(onBoot, name, "BootTrigger"), Kind::RemoteScheduledClientCommand);
    put(policy, sampleXml("ApplicationControlPolicyContract", policy, name),
        Kind::ApplicationControlPolicy);
  }
};

TEST_F(CoreXPCInterfaceTest, RegistrationStateAndAgentIdComeFromTheConfiguration) {
  EXPECT_EQ(askCore<Uuid>(&CoreXPCProtocol::agentId), agentId);
  EXPECT_FALSE(askCore<bool>(&CoreXPCProtocol::isRegistered));
  EXPECT_TRUE(log->contains("Checking if agent is registered: No"));
  // Initiating is all the reply says; the outcome shows later as the registered state.
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::registerAgent));
  EXPECT_TRUE(log->contains("Initiating registration"));
  EXPECT_TRUE(log->contains("Registering..."));
  // Any platform id makes the agent count as registered, so a random one is enough to turn the
  // answer from No to Yes.
  configuration->updatePlatformId(Uuid::random());
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::isRegistered));
  EXPECT_TRUE(log->contains("Checking if agent is registered: Yes"));
}

TEST_F(CoreXPCInterfaceTest, SetUrlSavesAWebAddressAndRefusesAnythingElse) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // The scheme is matched without regard to case. Refused are other schemes, a missing scheme or
  // host, and blanks and control characters anywhere, the last character included. The final two
  // cases hold DEL and U+0085, the latter a control character that takes two bytes in UTF-8.
  const std::vector<Case> cases = {
      {"https://new.example.com/Console", true},
      {"http://10.0.0.5:8080/Console", true},
      {"HTTPS://upper.example.com/Console", true},
      {"ftp://server.example.com/Console", false},
      {"file:///etc/passwd", false},
      {"server.example.com/Console", false},
      {"https://", false},
      {"not a url", false},
      {"https://server.example.com/Con sole", false},
      {"https://server.example.com/\tConsole", false},
      {"https://server.example.com/Console\n", false},
      {"https://server.example.com/\x7f", false},
      {"https://server.example.com/\xc2\x85", false},
  };
  for (size_t index = 0; index < cases.size(); ++index) {
    const auto& [url, accepted] = cases[index];
    SCOPED_TRACE(url);
    log->clear();
    const auto before = savedConfiguration();
    // A code of its own for each case, so that one left by an earlier case cannot be taken for
    // this one's. After the three accepted cases the code is CODE-2, and a refusal at index 3 must
    // not turn it into CODE-3.
    const auto code = "CODE-" + std::to_string(index);
    EXPECT_EQ(askCore<bool>(&CoreXPCProtocol::setUrl, OptionalText(url), OptionalText(code)),
              accepted);
    if (accepted) {
      // Saved just as it was given: the upper-case scheme is not rewritten.
      EXPECT_EQ(savedConfiguration().value("baseUrl", ""), url);
      EXPECT_EQ(configuration->installCode(), code);
      continue;
    }
    EXPECT_TRUE(log->contains("The server URL was refused: "));
    // A refused URL refuses the whole call: neither the file nor the install code may change.
    EXPECT_EQ(savedConfiguration(), before);
    EXPECT_NE(configuration->installCode(), code);
  }
}

TEST_F(CoreXPCInterfaceTest, SetUrlWithOnlyAnInstallCodeKeepsTheUrlAndSaves) {
  // An absent URL means "leave it alone" and not "clear it", so the saved address is still the
  // development server's.
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::setUrl, OptionalText(), OptionalText("FRESH-CODE")));
  const auto saved = savedConfiguration();
  EXPECT_EQ(saved.value("baseUrl", ""), serverUrl);
  EXPECT_EQ(configuration->installCode(), "FRESH-CODE");
  // With nothing to change, the call still succeeds.
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::setUrl, OptionalText(), OptionalText()));
}

TEST_F(CoreXPCInterfaceTest, SendEventsLeavesOneMarkerAndNeverMakesTheFolderNorFollowsALink) {
  const auto ready = root / (agentDirectory() + "/Transfer/Ready");
  // The folder does not exist yet. The call has to fail and must not create it.
  EXPECT_FALSE(askCore<bool>(&CoreXPCProtocol::sendEvents));
  EXPECT_TRUE(log->contains("Failed to initiate sending of events: "));
  EXPECT_FALSE(fs::exists(ready));
  fs::create_directories(ready);
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::sendEvents));
  // A second request while the first marker is still there succeeds too, and the count below shows
  // that it adds no second file.
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::sendEvents));
  EXPECT_EQ(std::distance(fs::directory_iterator(ready), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_regular_file(ready / ".sendevents"));
  EXPECT_EQ(fs::file_size(ready / ".sendevents"), 0u);

  // Nor through a link in the folder's place.
  const auto outside = root / "outside";
  fs::create_directories(outside);
  fs::remove_all(ready);
  // The real folder is replaced by a link to an empty one, so a marker written through the link
  // would show up outside.
  fs::create_symlink(outside, ready);
  EXPECT_FALSE(askCore<bool>(&CoreXPCProtocol::sendEvents));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(log->contains("Failed to initiate sending of events: The spool folder " +
                            ready.string() + " is a link; it is not followed"));
}

TEST_F(CoreXPCInterfaceTest, DiagnosticLoggingSwitchesAndLogsExport) {
  EXPECT_FALSE(askCore<bool>(&CoreXPCProtocol::isDiagnosticLoggingEnabled));
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::setDiagnosticLogging, true));
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::isDiagnosticLoggingEnabled));
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::setDiagnosticLogging, false));
  EXPECT_FALSE(askCore<bool>(&CoreXPCProtocol::isDiagnosticLoggingEnabled));
  EXPECT_TRUE(log->contains("Setting log verbosity."));
  EXPECT_TRUE(log->contains("Checking the verbose logging status."));

  const auto destination = temporary / "export" / "agent";
  // Only the parent folder is made, so whatever is found in it afterwards was put there by the
  // export.
  fs::create_directories(destination.parent_path());
  EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::exportLogs, "file://" + destination.string()));
  EXPECT_TRUE(log->contains("Initiating export of logs."));
  EXPECT_FALSE(fs::is_empty(destination.parent_path()));
  // Logs can be exported to a file URL only; a web address is answered with false.
  EXPECT_FALSE(askCore<bool>(&CoreXPCProtocol::exportLogs, std::string("https://elsewhere/")));
}

TEST_F(CoreXPCInterfaceTest, WithoutADatabaseNoPasswordIsStoredOrFound) {
  // This agent has no platform id and so no database. The write answers false and the reads answer
  // absent, each logging the id under the name of its own operation.
  const auto id = Uuid::random();
  EXPECT_FALSE(askCore<bool>(&CoreXPCProtocol::addEncryptedClientPassword, id, std::string("hash"),
                             std::string("secret")));
  EXPECT_TRUE(
      log->contains("addEncryptedClientPassword(clientItemId:) failed to add client "
                    "password for ID " +
                    id.uuidString()));
  EXPECT_FALSE(askCore<OptionalText>(&CoreXPCProtocol::encryptedClientPassword, id));
  EXPECT_FALSE(askCore<OptionalText>(&CoreXPCProtocol::clientPasswordHash, id));
  EXPECT_TRUE(
      log->contains("encryptedClientPassword(clientItemId:) failed to get client item "
                    "for ID " +
                    id.uuidString()));
  EXPECT_TRUE(log->contains("clientPasswordHash(clientItemId:) failed to get client item for ID " +
                            id.uuidString()));
}

TEST_F(RegisteredCoreXPCInterfaceTest, PasswordsReadBackAsWrittenAndAWriteReplaces) {
  const auto id = Uuid::random();
  // Both rounds use the same id. In the second, reading "encrypted-2" and "hash-2" shows that the
  // write replaced the first pair and that the hash and the password changed together.
  for (const auto& [hash, password] : std::vector<std::pair<std::string, std::string>>{
           {"hash-1", "encrypted-1"}, {"hash-2", "encrypted-2"}}) {
    EXPECT_TRUE(askCore<bool>(&CoreXPCProtocol::addEncryptedClientPassword, id, hash, password));
    EXPECT_EQ(askCore<OptionalText>(&CoreXPCProtocol::encryptedClientPassword, id), password);
    EXPECT_EQ(askCore<OptionalText>(&CoreXPCProtocol::clientPasswordHash, id), hash);
  }
  // An id without a password is answered as absent even though the database is open and holds
  // another.
  EXPECT_FALSE(askCore<OptionalText>(&CoreXPCProtocol::encryptedClientPassword, kUnknownId));
  EXPECT_TRUE(
      log->contains("encryptedClientPassword(clientItemId:) failed to get client item "
                    "for ID " +
                    kUnknownId.uuidString()));
}

TEST_F(RegisteredCoreXPCInterfaceTest, RunScheduleHandsAStoredCommandToTheTaskManager) {
  const auto command =
      store(testing_support::clientItemXml("valid/RemoteScheduledClientCommandContract.xml"));
  // Hides the constant of the same name above: this is the id found in the sample file itself.
  const auto policy =
      store(testing_support::clientItemXml("valid/ApplicationControlPolicyContract.xml"));
  struct Case {
    Uuid id;
    bool record;
    bool scheduled;
    std::string line;
  };
  // The record flag changes the log line but not the outcome. The policy is in the store but is no
  // scheduled command, so it fails when its contract is made; the unknown id fails one step
  // earlier, at the lookup.
  const std::vector<Case> cases = {
      {command, true, true,
       "Scheduling " + command.uuidString() + " task to be run (recording)..."},
      {command, false, true, "Scheduling " + command.uuidString() + " task to be run..."},
      {policy, true, false, "Failed to make contract for client item " + policy.uuidString()},
      {kUnknownId, true, false, "Failed to get client item " + kUnknownId.uuidString()},
  };
  for (const auto& [id, record, scheduled, line] : cases) {
    SCOPED_TRACE(line);
    log->clear();
    EXPECT_EQ(askCore<bool>(&CoreXPCProtocol::runSchedule, id, record), scheduled);
    EXPECT_TRUE(log->contains(line));
    // The count is 1 for both runs of the command: the second comes under the same id and does not
    // add to the first, although no held task ever finishes.
    EXPECT_EQ(log->contains("Added taskId " + id.uuidString() + "; Post task count = 1"),
              scheduled);
  }
}

TEST_F(RegisteredCoreXPCInterfaceTest, ClientItemQueriesAnswerFromTheStore) {
  const auto type = Uuid::random();
  // An absent subtype is a valid query, and with nothing stored the answer is an empty list.
  EXPECT_TRUE(askCore<Summaries>(&CoreXPCProtocol::clientItemSummaries, type, std::optional<Uuid>())
                  .empty());
  EXPECT_TRUE(log->contains("Getting summary for client items of type " + type.uuidString() +
                            ", subtype <none>"));
  EXPECT_EQ(askCore<std::int64_t>(&CoreXPCProtocol::applicablePolicyCount), 0);
  // With nothing on the server the update still runs to its end and answers with an empty list.
  EXPECT_TRUE(askCore<Summaries>(&CoreXPCProtocol::updateClientItems).empty());
  EXPECT_TRUE(log->contains("Completed updating client items."));
  EXPECT_FALSE(askCore<OptionalText>(&CoreXPCProtocol::retrieveXML, kUnknownId));
  EXPECT_TRUE(log->contains("retrieveXML(clientItemId:) failed to get client item for ID " +
                            kUnknownId.uuidString()));
}

TEST_F(RegisteredCoreXPCInterfaceTest, UpdateRunsTheUpdatedRegistrationSchedulesAtOnce) {
  // Needed before anything is served: an update accepts only items signed with the trusted
  // certificate.
  trustServerSigningCertificate();
  serveItems("First");
  // Called on the manager and not through the service. This stores the first version without
  // running schedules, as the next check shows; running them belongs to the service's call.
  ASSERT_TRUE(services.clientItemManager->updateApplicablePolicies());
  EXPECT_FALSE(log->contains("Running schedule for updated client item"));

  serveItems("Changed");
  const auto summaries = askCore<Summaries>(&CoreXPCProtocol::updateClientItems);
  // Keyed by item id, so that the comparison does not depend on the order of the summaries in the
  // reply.
  std::map<Uuid, ClientItemSummary::Status> statuses;
  for (const auto& summary : summaries) statuses.emplace(summary.itemId(), summary.status());
  using Status = ClientItemSummary::Status;
  EXPECT_EQ(statuses, (std::map<Uuid, Status>{{onRegistration, Status::Updated},
                                              {onBoot, Status::Updated},
                                              {policy, Status::Updated}}));
  for (const auto* line : {"Updating client items...", "Got 3 applicable policies.",
                           "Got 0 unknown client items.", "Completed updating client items."})
    EXPECT_TRUE(log->contains(line)) << line;
  EXPECT_TRUE(
      log->contains("Running schedule for updated client item: " + onRegistration.uuidString()));
  // The boot command was updated as well, but only a registration trigger makes an update run it.
  EXPECT_FALSE(log->contains("Running schedule for updated client item: " + onBoot.uuidString()));
  // The policy was updated too, but it is no scheduled command. The failure to make its contract
  // is logged, and the reply still holds all three summaries.
  EXPECT_TRUE(log->contains("Failed to make contract for client item " + policy.uuidString()));
  // The run is handed to the task manager after the reply.
  const auto scheduled = "Added taskId " + onRegistration.uuidString();
  // Polls for at most 100 times 20 milliseconds, two seconds in all, and stops as soon as the line
  // is there.
  for (int wait = 0; wait < 100 && !log->contains(scheduled); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A run started by an update is always recorded, unlike one asked for with runSchedule(), where
  // the caller decides.
  EXPECT_TRUE(log->contains("Scheduling " + onRegistration.uuidString() +
                            " task to be run (recording)..."));
}

TEST_F(RegisteredCoreXPCInterfaceTest, SynchronisedItemsAreListedCountedAndFetched) {
  trustServerSigningCertificate();
  serveItems("First");
  ASSERT_TRUE(services.clientItemManager->updateApplicablePolicies());
  // Type and subtype together leave the two commands. The same query without the subtype, further
  // down, finds the policy as well and so gives three.
  const auto commands = askCore<Summaries>(
      &CoreXPCProtocol::clientItemSummaries, ClientItemType::agentPolicy().id(),
      std::optional<Uuid>(
          AgentPolicyType(AgentPolicyType::Kind::RemoteScheduledClientCommand).id()));
  std::set<Uuid> ids;
  for (const auto& summary : commands) ids.insert(summary.itemId());
  EXPECT_EQ(ids, (std::set<Uuid>{onRegistration, onBoot}));
  EXPECT_EQ(askCore<Summaries>(&CoreXPCProtocol::clientItemSummaries,
                               ClientItemType::agentPolicy().id(), std::optional<Uuid>())
                .size(),
            3u);
  // Counted: the application-control policies among those the configuration has enabled.
  configuration->updateEnabledPolicies({policy, onBoot});
  EXPECT_EQ(askCore<std::int64_t>(&CoreXPCProtocol::applicablePolicyCount), 1);

  // The server is asked again for the item on every call.
  serveItems("Second");
  // The store still holds "First" at this point, so "Second" in the answer can only have come from
  // the server.
  const auto xml = askCore<OptionalText>(&CoreXPCProtocol::retrieveXML, policy);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find(">Second</"), std::string::npos);
}

// Programs that run as users reach both services, but the server's bearer token and the
// offline code go to the user application alone (and to root): the self-service application and
// the control tool have no use for them.
TEST_F(CoreXPCInterfaceTest, AmongUsersProgramsOnlyTheUserApplicationGetsTheServersSecrets) {
  // Starting a process as another user takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a client as uid 65534";
  // The temporary root is private to root; the client must be able to walk to the sockets.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  // Copies of the client under the names of the user programs, installed as those are.
  const auto installed = root / platform::SystemRoot::kInstallFolder;
  for (const char* name : {"Trelvan", "Wrenfield", "zvagentctl"}) {
    SCOPED_TRACE(name);
    // The same client program each time, so its installed name is the only thing that differs
    // between the three rounds.
    const auto program =
        testing_support::UserPrograms::installSetGroupId(ZV_CORE_XPC_TEST_CLIENT, installed, name);
    const auto asUser = [&](const char* operation) {
      // The helper gives the start of a command line that switches to the user; the program and
      // its operation are added behind it.
      auto command = testing_support::UserPrograms::asUser(65534);
      command.insert(command.end(), {program.string(), operation});
      return runClient(command);
    };
    // Every one of the programs may connect and ask for the agent id. An "absent" below is
    // therefore a refusal of that one secret and not of the caller as a whole.
    const auto id = asUser("agentId");
    EXPECT_EQ(id.standardOutput, agentId.uuidString() + "\n") << id.standardError;
    const auto token = asUser("bearerToken");
    const auto code = asUser("offlineAuthCode");
    if (std::string_view(name) == "Trelvan") {
      EXPECT_TRUE(token.standardOutput.starts_with("Bearer ")) << token.standardOutput;
      // The client prints "absent" for a reply without a value, so any other text is taken to be
      // the code.
      EXPECT_NE(code.standardOutput, "absent\n");
    } else {
      EXPECT_EQ(token.standardOutput, "absent\n");
      EXPECT_EQ(code.standardOutput, "absent\n");
    }
  }
  // Started without the switch of user and from its own path, so the caller is root and the
  // program's name plays no part.
  EXPECT_EQ(runClient({ZV_CORE_XPC_TEST_CLIENT, "bearerToken"}).standardOutput.substr(0, 7),
            "Bearer ")
      << "root gets it";
}

// A user's program installed without the set-group-id mode runs without the group and is its
// user's to steer: refused. (One traced from its exec gets no group either: see the user program
// attack tests.)
TEST_F(CoreXPCInterfaceTest, AUsersProgramWithoutItsInstalledGroupIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a client as uid 65534";
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const auto installed = root / platform::SystemRoot::kInstallFolder;
  const auto plain = installed / "Trelvan";
  fs::create_directories(installed);
  // The right name in the right folder, but a plain copy without the set-group-id mode, so that
  // the mode alone is what the refusal can rest on.
  fs::copy_file(ZV_CORE_XPC_TEST_CLIENT, plain);
  auto command = testing_support::UserPrograms::asUser(65534);
  command.insert(command.end(), {plain.string(), "agentId"});
  const auto refused = runClient(command);
  // The whole connection is refused, so even the agent id, which is no secret, is not given out.
  EXPECT_TRUE(refused.standardOutput.starts_with("error: ")) << refused.standardOutput;
  EXPECT_TRUE(log->contains("is not installed set-group-id: process"));
}

TEST_F(CoreXPCInterfaceTest, AProgramThatIsNotAnAgentProgramIsRefused) {
  testing_support::TempDir elsewhere;
  // The same bytes as the trusted client at a path that is not in the list: a program is trusted
  // by where it is, not by what it contains.
  const auto copy = elsewhere / "zvcored_xpc_test_client";
  fs::copy_file(ZV_CORE_XPC_TEST_CLIENT, copy);
  for (const char* operation : {"agentId", "bearerToken"}) {
    SCOPED_TRACE(operation);
    auto refused = runClient({copy.string(), operation});
    EXPECT_TRUE(refused.exitedWith(1));
    EXPECT_TRUE(refused.standardOutput.starts_with("error: ")) << refused.standardOutput;
  }
  EXPECT_TRUE(log->contains("XPC client does not meet the requirements. The program " +
                            copy.string() + " is not agent program."));
  // The interface logs this line when it starts on a token, so its absence shows that the call was
  // stopped before it got there.
  EXPECT_FALSE(log->contains("Getting bearer token..."));
}

}  // namespace

// The service threads are shared by every caller: four log exports and four updates, each held
// up (the log tool and the server both wait), must leave them free for the short calls of the
// user programs and the control tool.
TEST_F(RegisteredCoreXPCInterfaceTest, ShortCallsAreAnsweredWhileLongOnesAreHeldUp) {
  std::vector<std::future<bool>> exports;
  std::vector<std::future<Summaries>> updates;
  std::vector<std::pair<std::string, std::future<bool>>> shortCalls;
  // Declared after the calls, so that it opens before any of them is waited for.
  struct Gate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    bool open = false;
    void release() {
      // A second call does nothing. The destructor calls this again after the explicit release,
      // and setting a promise twice would throw.
      if (!std::exchange(open, true)) promise.set_value();
    }
    // The destructor of a future from std::async waits for its call. If an ASSERT leaves the test
    // early, the gate is destroyed before the futures and opens, so those waits can end.
    ~Gate() { release(); }
  } gate;
  // Shared with the handler, which belongs to the fixture's server and can outlive this function's
  // locals.
  const auto heldUpdates = std::make_shared<std::atomic<int>>(0);
  // Each waiting side captures a shared_future of its own by value, so none of them refers to the
  // local gate.
  logTool->whileCollecting = [opened = gate.opened] { opened.wait(); };
  server->handle(
      "GET", "/Agent/v1/applicablePolicies",
      [opened = gate.opened, heldUpdates](const httplib::Request&, httplib::Response& response) {
        ++*heldUpdates;
        opened.wait();
        response.set_content("[]", "application/json");
      });

  // Eight long calls for a pool of four threads: if each kept its thread while waiting, none would
  // be left for the short calls.
  for (int i = 0; i < 4; ++i) {
    const auto destination = temporary / ("export-" + std::to_string(i));
    exports.push_back(std::async(std::launch::async, [this, destination] {
      return askCore<bool>(&CoreXPCProtocol::exportLogs, "file://" + destination.string());
    }));
    updates.push_back(std::async(std::launch::async, [this] {
      return askCore<Summaries>(&CoreXPCProtocol::updateClientItems);
    }));
  }
  // Waits until one export and one update are really held, for at most ten seconds. One of each is
  // enough, since either manager takes its work one at a time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         (logTool->operations().empty() || *heldUpdates == 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(logTool->operations().empty());
  ASSERT_GT(*heldUpdates, 0);

  // Written directly to the database from the test's own thread, because the store's strand is
  // held up by an update at this point.
  ASSERT_TRUE(database().addEncryptedClientPassword(agentId, "hash", "password"));
  shortCalls.emplace_back(
      "bearer token", std::async(std::launch::async, [this] {
        return askClient<OptionalText>(&ClientXPCProtocol::retrieveBearerToken).has_value();
      }));
  // Reads the database while an update holds the strand of the client item store, so it would time
  // out if password reads were queued there.
  shortCalls.emplace_back("password hash", std::async(std::launch::async, [this] {
                            return askCore<OptionalText>(&CoreXPCProtocol::clientPasswordHash,
                                                         agentId) == OptionalText("hash");
                          }));
  shortCalls.emplace_back("agent id", std::async(std::launch::async, [this] {
                            return askCore<Uuid>(&CoreXPCProtocol::agentId) == agentId;
                          }));
  for (auto& [name, call] : shortCalls) {
    // Five seconds is the limit for calls that need no held resource. The gate is still closed
    // here, so a call that depended on the long work could not be ready.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
    EXPECT_TRUE(call.get()) << name;
  }
  // The exports take their turns on the log manager.
  EXPECT_EQ(logTool->operations().size(), 1u);

  gate.release();
  // Once the gate is open the queued exports run one after the other, and each must succeed. For
  // the updates it is enough that every one is answered.
  for (auto& exported : exports) EXPECT_TRUE(exported.get());
  for (auto& update : updates) update.get();
}
