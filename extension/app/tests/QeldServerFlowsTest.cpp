// The flows of the enforcement service that reach the management server or the accounts, each
// through the real qeld as a child process in a temporary root: launches come one at a time
// through a FIFO on its scripted event source, the development server answers on loopback
// (its authority the only one the root trusts), and the core daemon's client service is a
// stand-in over its real socket that hands out the bearer token. The fake user application,
// authorization plug-in and sudo plug-in play their programs' parts.
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/XPCService.h"
#include "base/security/DataDigest.h"
#include "enforcement/execution/approvals/tests/StubClientService.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "extension/app/tests/QeldChild.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/TestRoot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qeld_testing::QeldChild;
using testing_support::ChildProcess;

constexpr const char* kToken = "Bearer flows-token";
constexpr const char* kApprovalType = "7F3C8E20-1D2B-4A5C-9E8F-0A1B2C3D4E5F";
constexpr const char* kDatabase = "/Library/Application Support/Velmora/Agent/ClientItems/flows.db";
constexpr const char* kPolicyClient = "d1ac38e2-3758-4aa0-a886-f306a8e0a993";
constexpr const char* kPolicySubType = "3b307399-b6ee-4605-9c2c-00e107293ac7";
constexpr const char* kProvisionedGroupClient = "2c8cdd57-ceac-4321-ad63-611e2c92231d";
// Fixture accounts no real machine has, so that a change slipping past the fixture folder
// fails instead of touching the machine's accounts.
constexpr const char* kUser = "zvfixtureada";
constexpr const char* kGroup = "zvfixtureadmins";

// A client item as the core daemon stores it.
testing_support::ClientItemFixtureDatabase::Item item(std::string_view type, std::string id,
                                                      std::string clientGuid,
                                                      const std::string& body,
                                                      std::string subType = "") {
  const auto xml = fmt::format(
      "<{0} xmlns=\"http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/\" "
      "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\" "
      "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\"><sdcac:ItemId>{1}</sdcac:ItemId>"
      "<sdcac:Name>{1}</sdcac:Name>{2}</{0}>",
      type, id, body);
  return {std::move(id), std::move(clientGuid), std::move(subType), xml};
}

// A policy for every process whose one positive filter is the folder, with these actions.
std::vector<testing_support::ClientItemFixtureDatabase::Item> policyFor(
    const fs::path& folder, const std::string& id, std::vector<std::string> actionIds) {
  std::string actions;
  for (const auto& action : actionIds) actions += "<a:guid>" + action + "</a:guid>";
  return {
      item("FileSpecificationFilterContract", id + "-FILTER",
           "2936aa58-0006-4950-b615-89dfbc38c1a2",
           "<FilePath>" + folder.string() +
               "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>"),
      item("ApplicationControlPolicyContract", id, kPolicyClient,
           "<Priority>1</Priority><PositiveFileFilterIds><a:guid>" + id +
               "-FILTER</a:guid></PositiveFileFilterIds><ApplicationActionIds>" + actions +
               "</ApplicationActionIds><AppliesToAllProcesses>true</AppliesToAllProcesses>",
           kPolicySubType),
  };
}

class QeldServerFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    auto started = devserver::DevServer::start({.dataFolder = root / "/var/lib/devserver"});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The root trusts the development server's authority and nothing else.
    testing_support::writeFile(root / "/etc/ssl/certs/ca-certificates.crt",
                               testing_support::readFile(server->authority().certificateFile()));
    tokens->token = kToken;
    tokenService = std::make_unique<zv::XPCService>(
        zv::MachServiceName::coreClient(), std::static_pointer_cast<zv::ClientXPCProtocol>(tokens),
        zv::defaultRequirement());
    ASSERT_TRUE(tokenService->start());
    apps = root / "/opt/apps";
    fs::create_directories(apps);
    fs::create_directories((root / kDatabase).parent_path());
  }
  void TearDown() override {
    app.reset();
    qeld.reset();
    if (tokenService) tokenService->stop();
    if (script >= 0) ::close(script);
  }

  // The client items, and an agent configuration that names the server and enables the
  // policies.
  void configure(const std::vector<testing_support::ClientItemFixtureDatabase::Item>& items,
                 const std::vector<std::string>& enabled,
                 nlohmann::json configuration = nlohmann::json::object()) {
    testing_support::ClientItemFixtureDatabase(root / kDatabase).add(items);
    configuration["agentId"] = "A0000000-0000-4000-8000-000000000001";
    configuration["baseUrl"] = server->baseUrl();
    configuration["clientItemsDatabasePath"] = kDatabase;
    configuration["enabledPolicies"] = enabled;
    const auto file = root / std::string(qel::QELDefaultAgentConfigurationPath);
    testing_support::writeFile(file, configuration.dump());
    ::chmod(file.c_str(), 0644);
  }

  // qeld reading launches from a FIFO, and the fake user application listening for its
  // windows and answers.
  void startQeld(QeldChild::Settings settings = {}) {
    const auto fifo = root / "/var/tmp/launches";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: the open never waits for qeld, and qeld sees no end of the script.
    script = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(script, 0);
    settings.script = fifo;
    settings.trustedPrograms = {ZV_FAKE_USER_APP, ZV_FAKE_PLUGIN, ZV_FAKE_SUDO_PLUGIN};
    settings.timing = R"({"eventSourceNotPermittedPause": 0.3, "watchdogInterval": 3600,)"
                      R"( "approvalPollInterval": 0.2})";
    settings.logLevels = "com.velmora.qel debug\n";
    qeld = std::make_unique<QeldChild>(root.path(), std::move(settings));
    ASSERT_TRUE(qeld->started());
    app = std::make_unique<ChildProcess>(std::vector<std::string>{ZV_FAKE_USER_APP},
                                         qeld->environment());
    ASSERT_EQ(app->readLine(), "connected") << app->standardError();
    ASSERT_TRUE(app->write("listen\n"));
    // qeld takes the application's listener as its notifier a moment after the application
    // handed it over: a held launch in between finds no notifier and shows no window.
    ASSERT_TRUE(qeld->logged("Set Notifier Connection")) << qeld->log();
  }

  fs::path program(const fs::path& folder, const std::string& name,
                   const std::string& body = "#!/bin/sh\n") {
    const auto file = folder / name;
    testing_support::writeFile(file, body);
    ::chmod(file.c_str(), 0755);
    return file;
  }
  void deliver(const nlohmann::json& event) {
    const auto line = event.dump() + "\n";
    ASSERT_EQ(::write(script, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void launch(const fs::path& file, int pid, uid_t uid = 0) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    deliver({{"type", "AUTH_EXEC"},
             {"pid", pid},
             {"ppid", 1},
             {"path", file.string()},
             {"arguments", {file.filename().string()}},
             {"euid", uid},
             {"egid", uid},
             {"device", info.st_dev},
             {"inode", info.st_ino}});
  }
  // qeld's answer to the pid's launch ("allowed", "denied"), once it came; nothing after the
  // wait.
  std::optional<std::string> answer(const fs::path& file, int pid,
                                    std::chrono::milliseconds wait = 20s) {
    const std::regex pattern("Scripted launch of " + file.string() + " \\(pid " +
                             std::to_string(pid) + "\\): (allowed|denied)");
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      std::smatch match;
      const auto log = qeld->log();
      if (std::regex_search(log, match, pattern)) return match[1];
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // The requests the server received on the path, once there is one or the wait ended.
  std::vector<devserver::RecordedRequest> requestsTo(const std::string& path) {
    std::vector<devserver::RecordedRequest> found;
    const auto until = std::chrono::steady_clock::now() + 20s;
    do {
      found.clear();
      for (auto& request : server->requests())
        if (request.path == path) found.push_back(std::move(request));
      if (!found.empty()) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return found;
  }
  // The line the child printed that starts with the prefix, skipping others.
  static std::optional<std::string> lineStarting(ChildProcess& child, std::string_view prefix,
                                                 std::chrono::milliseconds wait = 20s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

  testing_support::TestRoot root;
  std::unique_ptr<devserver::DevServer> server;
  std::shared_ptr<approval_tests::StubClientService> tokens =
      std::make_shared<approval_tests::StubClientService>();
  std::unique_ptr<zv::XPCService> tokenService;
  fs::path apps;
  int script = -1;
  std::unique_ptr<QeldChild> qeld;
  std::unique_ptr<ChildProcess> app;
};

// An approval message asks the server whether the program is approved already, with the
// agent's bearer token; once an administrator approved the request the user application made,
// the next launch runs and uses the approval up.
TEST_F(QeldServerFlowsTest, AnApprovalMessageLetsTheLaunchRunOnceTheServerApprovedIt) {
  auto items = policyFor(apps, "APPROVAL-POLICY", {"APPROVAL-MESSAGE"});
  items.push_back(item("DisplayAdvancedMessageContract", "APPROVAL-MESSAGE",
                       "cbe8724c-3eda-418b-9c5b-82070e374651",
                       std::string("<Message>{{file-name}} needs approval</Message><Title>Ask"
                                   "</Title><MessageType>4</MessageType><ApprovalTypeId>") +
                           kApprovalType + "</ApprovalTypeId>"));
  configure(items, {"APPROVAL-POLICY"});
  startQeld();
  const auto tool = program(apps, "tool");

  launch(tool, 1200);
  const auto queries = requestsTo("/Agent/v1/approvalsQuery");
  ASSERT_EQ(queries.size(), 1u) << qeld->log();
  EXPECT_EQ(queries.front().header("Authorization"), kToken);
  EXPECT_FALSE(answer(tool, 1200, 300ms)) << "held for the user";

  // The user application asked the server, and an administrator approved.
  const auto created = server->approvals().create(nlohmann::json::parse(queries.front().body));
  ASSERT_TRUE(created);
  const auto id = (*created)["ApprovalRequestId"].get<std::string>();
  ASSERT_TRUE(server->approvals().decide(id, devserver::DevApprovalStore::kApproved,
                                         "2099-01-01T00:00:00Z"));

  launch(tool, 1300);
  EXPECT_EQ(answer(tool, 1300), "allowed");
  EXPECT_EQ(server->approvals().consume(id), 409) << "qeld used the approval up";
}

// The user application's answers grant only what qeld asked it, and an answer about an
// approval stands only once qeld confirmed it: on the server (approved, then consumed by qeld)
// or by its own check of an offline response code. In each case a launch of the case's own
// program is denied with an approval window (the message allows the offline fallback), the
// user application answers as the user would, and a later launch shows what that granted.
TEST_F(QeldServerFlowsTest, TheUserApplicationsGrantsStandOnlyWhereQeldConfirmsThem) {
  auto items = policyFor(apps, "GRANT-POLICY", {"GRANT-MESSAGE"});
  items.push_back(item("DisplayAdvancedMessageContract", "GRANT-MESSAGE",
                       "cbe8724c-3eda-418b-9c5b-82070e374651",
                       std::string("<Message>{{file-name}} needs approval</Message><Title>Ask"
                                   "</Title><MessageType>4</MessageType><ApprovalTypeId>") +
                           kApprovalType +
                           "</ApprovalTypeId><OfflineApprovalFallbackAllowed>true"
                           "</OfflineApprovalFallbackAllowed>"));
  configure(items, {"GRANT-POLICY"});
  startQeld();
  const auto window = [&](const fs::path& tool, int pid) {
    launch(tool, pid);
    ASSERT_EQ(lineStarting(*app, "notifier: postAdvancedMessage:"),
              "notifier: postAdvancedMessage: " + tool.string())
        << qeld->log();
    EXPECT_EQ(answer(tool, pid), "denied");
  };
  const auto say = [&](const std::string& line) { ASSERT_TRUE(app->write(line + "\n")); };
  // Approves on the server the request that qeld's query for the tool described.
  const auto approveOnServer = [&](const fs::path& tool) {
    std::optional<std::string> id;
    for (const auto& query : requestsTo("/Agent/v1/approvalsQuery"))
      if (!id && query.body.find(tool.string()) != std::string::npos)
        if (const auto created = server->approvals().create(nlohmann::json::parse(query.body)))
          id = (*created)["ApprovalRequestId"].get<std::string>();
    EXPECT_TRUE(id && server->approvals().decide(*id, devserver::DevApprovalStore::kApproved,
                                                 "2099-01-01T00:00:00Z"));
    return id.value_or("");
  };

  {
    SCOPED_TRACE("nothing approved on the server: neither an allow nor the target stands");
    const auto tool = program(apps, "unapproved");
    window(tool, 1200);
    say("answer " + tool.string() + " 20");
    EXPECT_TRUE(qeld->logged("Refused the GUI's allow for pid 1200"));
    say("approve " + tool.string());
    EXPECT_TRUE(qeld->logged("Refused the GUI's approval of '" + tool.string() + "'"));
    window(tool, 1201);
    EXPECT_TRUE(server->approvals().all().empty()) << "nothing was made or consumed";
  }
  {
    SCOPED_TRACE("approved on the server: qeld consumes it, and one launch runs");
    const auto tool = program(apps, "approved");
    window(tool, 1300);
    const auto id = approveOnServer(tool);
    say("approve " + tool.string());
    EXPECT_TRUE(qeld->logged("was consumed."));
    EXPECT_EQ(server->approvals().consume(id), 409) << "qeld used the approval up";
    launch(tool, 1301);
    EXPECT_EQ(answer(tool, 1301), "allowed") << qeld->log();
    say("approve " + tool.string());
    EXPECT_TRUE(
        qeld->logged("Refused the GUI's approval of '" + tool.string() + "': no event awaiting"));
    window(tool, 1302);
  }
  {
    SCOPED_TRACE("offline: a wrong code counts, the right one (any case) grants once");
    const auto tool = program(apps, "offline");
    window(tool, 1400);
    say("verify " + tool.string() + " RQ0001 RESP-RQ0002");
    EXPECT_EQ(lineStarting(*app, "verify "), "verify 1 Verification code was invalid.");
    say("verify " + tool.string() + " RQ0001 resp-rq0001");
    EXPECT_EQ(lineStarting(*app, "verify "), "verify 2 -") << qeld->log();
    say("approve " + tool.string());
    EXPECT_TRUE(qeld->logged("its offline approval was verified here."));
    launch(tool, 1401);
    EXPECT_EQ(answer(tool, 1401), "allowed") << qeld->log();
    say("verify " + tool.string() + " RQ0001 RESP-RQ0001");
    EXPECT_EQ(lineStarting(*app, "verify "), "verify -1 Offline approval does not exist.");
  }
}

// A sudo command that needs an approval is asked of the server and answered once an
// administrator approved it; the approved command ends with its sudo when sudo never ran it.
TEST_F(QeldServerFlowsTest, ASudoCommandRunsAsRootOnceTheServerApprovedIt) {
  auto items = policyFor(apps, "SUDO-POLICY", {"SUDO-APPROVAL"});
  items.push_back(item("CommandLineApprovalContract", "SUDO-APPROVAL",
                       "6d2dbc16-ae77-4b9d-acbd-89c0dd0390c3",
                       std::string("<Message>needs approval</Message><ApprovalTypeId>") +
                           kApprovalType + "</ApprovalTypeId>"));
  configure(items, {"SUDO-POLICY"});
  startQeld();
  const auto command = program(apps, "sudo-tool");

  ChildProcess sudo({ZV_FAKE_SUDO_PLUGIN}, qeld->environment());
  ASSERT_EQ(sudo.readLine(), "connected") << sudo.standardError();
  ASSERT_TRUE(sudo.write("evaluate " + command.string() + "\n"));
  ASSERT_EQ(sudo.readLine(120s), "evaluate 2 event -") << qeld->log();
  ASSERT_TRUE(sudo.write("approval\n"));
  const auto created = requestsTo("/Agent/v1/approvals");
  ASSERT_EQ(created.size(), 1u) << qeld->log();
  EXPECT_EQ(created.front().header("Authorization"), kToken);
  // The server records a request before it stores the approval the request made.
  auto approvals = server->approvals().all();
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       approvals.empty() && std::chrono::steady_clock::now() < until;
       approvals = server->approvals().all())
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(approvals.size(), 1u);
  const auto id = approvals.front()["ApprovalRequestId"].get<std::string>();
  ASSERT_TRUE(server->approvals().decide(id, devserver::DevApprovalStore::kApproved,
                                         "2099-01-01T00:00:00Z"));
  EXPECT_EQ(sudo.readLine(120s), "approval 512") << qeld->log();
  EXPECT_EQ(server->approvals().consume(id), 409) << "qeld used the approval up";

  // The user's yes from the user application, which names no approval: qeld's record of the
  // command asks for one, and the one above is used up, so the yes is a no. Once an
  // administrator approved a request for it, the yes stands, and then its sudo ends without
  // running it.
  const auto pid = std::to_string(sudo.pid() + (1 << 23));
  ASSERT_TRUE(app->write("sudo-complete " + pid + " 512 " + command.string() + "\n"));
  ASSERT_TRUE(qeld->logged("Refused the GUI's sudo go-ahead for pid " + pid)) << qeld->log();
  const auto again = server->approvals().create(nlohmann::json::parse(created.front().body));
  ASSERT_TRUE(again);
  ASSERT_TRUE(server->approvals().decide((*again)["ApprovalRequestId"].get<std::string>(),
                                         devserver::DevApprovalStore::kApproved,
                                         "2099-01-01T00:00:00Z"));
  ASSERT_TRUE(app->write("sudo-complete " + pid + " 512 " + command.string() + "\n"));
  ASSERT_TRUE(qeld->logged("Completing sudo command approval for " + command.string() + " (pid " +
                           pid + ") with response '512'"))
      << qeld->log();
  deliver({{"type", "NOTIFY_EXIT"}, {"pid", sudo.pid()}, {"path", "/usr/bin/sudo"}});
  EXPECT_TRUE(qeld->logged("Sudo process " + std::to_string(sudo.pid()) +
                           " ended without launching its approved command"));
}

// A security rating filter asks the server for the file's rating, with the agent's bearer
// token: the rated program is denied, a program the server does not know is not.
TEST_F(QeldServerFlowsTest, TheServersRatingDecidesTheRatingFilter) {
  auto items = policyFor(apps, "RATING-POLICY", {"DENY"});
  // The filter is the policy's one positive filter besides the folder: both must apply.
  items.back().xml = std::regex_replace(
      items.back().xml, std::regex("</PositiveFileFilterIds>"),
      "</PositiveFileFilterIds><ManditoryFilterIds><a:guid>RATING</a:guid></ManditoryFilterIds>");
  items.push_back(item("DenyExecuteContract", "DENY", "db820bd7-1497-4265-b6bc-26d5e3f3a723", ""));
  items.push_back(item("SecurityRatingFilterContract", "RATING",
                       "7d57706d-b2ff-437d-8354-9a3094ff7ee2",
                       "<SecurityRatingSystemId>S</SecurityRatingSystemId><RatingLevel>3"
                       "</RatingLevel><Timeout>5000</Timeout><TimeoutResult>1</TimeoutResult>"
                       "<FailureResult>1</FailureResult>"));
  configure(items, {"RATING-POLICY"},
            {{"inventoryHashAlgorithmIds", {std::string(qel::QELFileInfo::kSHA256)}}});
  const auto rated = program(apps, "rated", "#!/bin/sh\necho rated\n");
  const auto unknown = program(apps, "unknown", "#!/bin/sh\necho unknown\n");
  const auto bytes = testing_support::readFile(rated);
  const auto digest = zv::sha256Hexadecimal(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  server->setReputations({{qel::QELHelperMethods::base64LineFromHex(digest), 3}}, kToken);
  startQeld();

  launch(rated, 1200);
  EXPECT_EQ(answer(rated, 1200), "denied") << qeld->log();
  launch(unknown, 1201);
  EXPECT_EQ(answer(unknown, 1201), "allowed");
  EXPECT_EQ(requestsTo("/Agent/v1/reputations/first").size(), 2u);
}

// A just-in-time membership ends with its process, but never undoes a membership that a
// provisioned user-group contract requires. The accounts are a fixture folder of the root,
// changed with the account tool.
TEST_F(QeldServerFlowsTest, AJustInTimeReleaseKeepsAProvisionedMembership) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing account files with gpasswd needs root";
  if (!fs::exists("/usr/bin/gpasswd")) GTEST_SKIP() << "gpasswd is not installed";
  auto items = policyFor(apps, "JIT-POLICY", {"JIT"});
  items.push_back(item("JITGroupMembershipContract", "JIT", "a427554f-14a6-4540-8673-a9861545a893",
                       std::string("<Group>") + kGroup +
                           "</Group><RemoveOnExit>true</RemoveOnExit>"
                           "<TimeInGroupSec>3600</TimeInGroupSec>"));
  items.push_back(item(
      "ProvisionedUserGroupResourceContract", "PROVISIONED", kProvisionedGroupClient,
      std::string("<AccountName>") + kGroup + "</AccountName><IncludeProvisionedUsers><a:p><a:n>" +
          kUser + "</a:n><a:r>61001</a:r></a:p></IncludeProvisionedUsers>"));
  configure(items, {"JIT-POLICY"});
  QeldChild::Settings accounts;
  accounts.passwd =
      std::string("root:x:0:0:root:/root:/bin/sh\n") + kUser + ":x:61001:61001::/:/bin/sh\n";
  accounts.group =
      std::string("root:x:0:\nsudo:x:27:\n") + kUser + ":x:61001:\n" + kGroup + ":x:61002:\n";
  accounts.gshadow = std::string("root:*::\nsudo:*::\n") + kUser + ":!::\n" + kGroup + ":!::\n";
  accounts.shadow = std::string("root:*:1::::::\n") + kUser + ":!:1::::::\n";
  startQeld(accounts);
  const auto groupFile = qeld->accountFolder() / "etc/group";
  const auto member = std::string(kGroup) + ":x:61002:" + kUser;
  ASSERT_TRUE(qeld->logged("Loaded '1' provisioned managed groups."));

  const auto tool = program(apps, "jit-tool");
  launch(tool, 7100, 61001);
  EXPECT_EQ(answer(tool, 7100), "allowed");
  ASSERT_TRUE(qeld->logged("Added '" + std::string(kUser) + "' as a member of '" + kGroup + "'."))
      << qeld->log();
  EXPECT_NE(testing_support::readFile(groupFile).find(member), std::string::npos);

  deliver({{"type", "NOTIFY_EXIT"}, {"pid", 7100}, {"path", tool.string()}});
  EXPECT_TRUE(
      qeld->logged("management is enforced by a provisioned user group resource "
                   "contract, user '" +
                   std::string(kUser) + "' will not be removed."));
  EXPECT_NE(testing_support::readFile(groupFile).find(member), std::string::npos);
}

// Just-in-time administrator rights go only to a caller whose own request an administrator
// approved: qeld looks the request up on the server as the caller's (the request policy from
// the core client service, the caller's SID and program), uses the approval up before the
// rights are given, and keeps them within the server's expiry, also when the time is changed
// later. An offline approval counts only once qeld checked its response code, and once. The
// accounts are a fixture folder of the root, changed with the account tool.
TEST_F(QeldServerFlowsTest, JustInTimeRightsStandOnlyOnTheCallersOwnApprovedRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing account files with gpasswd needs root";
  if (!fs::exists("/usr/bin/gpasswd")) GTEST_SKIP() << "gpasswd is not installed";
  const auto policyId = zv::Uuid::parse("0E0A0201-7C1D-4E2B-9A55-000000000401");
  const auto request = [&](const std::string& itemId) {
    return item("DisplayAdvancedMessageContract", itemId, "cbe8724c-3eda-418b-9c5b-82070e374651",
                std::string("<Message>admin rights?</Message><Title>JIT</Title><MessageType>4"
                            "</MessageType><ApprovalTypeId>") +
                    kApprovalType + "</ApprovalTypeId>")
        .xml;
  };
  tokens->setJitRequest(policyId, request("JIT-REQUEST"));
  configure({}, {}, {{"jitAdminPrivilegesOneTimeApprovalDurationSeconds", 300}});
  QeldChild::Settings accounts;
  accounts.passwd =
      std::string("root:x:0:0:root:/root:/bin/sh\n") + kUser + ":x:61001:61001::/:/bin/sh\n";
  accounts.group = std::string("root:x:0:\nsudo:x:27:\n") + kUser + ":x:61001:\n";
  accounts.gshadow = std::string("root:*::\nsudo:*::\n") + kUser + ":!::\n";
  accounts.shadow = std::string("root:*:1::::::\n") + kUser + ":!:1::::::\n";
  startQeld(accounts);
  const auto groupFile = qeld->accountFolder() / "etc/group";
  const auto isAdmin = [&] {
    return testing_support::readFile(groupFile).find(std::string("sudo:x:27:") + kUser) !=
           std::string::npos;
  };
  const auto say = [&](const std::string& line) { ASSERT_TRUE(app->write(line + "\n")); };
  const auto activate = [&] {
    say("jit-activate " + std::string(kUser) + " " + std::to_string(app->pid()) + " 3600");
    return lineStarting(*app, "jit-activate ").value_or("(no answer)");
  };
  // The seconds of the last line of qeld's log that starts so, once there is a new one.
  std::map<std::string, std::size_t> seen;
  const auto seconds = [&](const std::string& prefix) -> long {
    const std::regex pattern(prefix + " (\\d+) seconds");
    const auto until = std::chrono::steady_clock::now() + 20s;
    do {
      const auto log = qeld->log();
      std::vector<long> found;
      for (std::sregex_iterator at(log.begin(), log.end(), pattern), end; at != end; ++at)
        found.push_back(std::stol((*at)[1]));
      if (found.size() > seen[prefix]) {
        seen[prefix] = found.size();
        return found.back();
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return -1;
  };
  const auto granted = [&] {
    return seconds("Granting JIT elevated access to user '" + std::string(kUser) + "' for");
  };
  const auto inSeconds = [](int from) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                       fmt::gmtime(std::chrono::system_clock::to_time_t(
                           std::chrono::system_clock::now() + std::chrono::seconds(from))));
  };

  EXPECT_EQ(activate(), "jit-activate 0") << "nothing approved";
  const auto queries = requestsTo("/Agent/v1/approvalsQuery");
  ASSERT_EQ(queries.size(), 1u) << qeld->log();
  auto asked = nlohmann::json::parse(queries.front().body);
  EXPECT_EQ(asked["ApprovalTypeId"], kApprovalType);
  EXPECT_NE(queries.front().body.find(ZV_FAKE_USER_APP), std::string::npos)
      << "the caller's own program";

  {
    SCOPED_TRACE("another user's approved request grants nothing");
    auto other = asked;
    other["UserSid"] = "S-1-5-21-9-9-9-4242";
    const auto created = server->approvals().create(other);
    ASSERT_TRUE(created);
    ASSERT_TRUE(server->approvals().decide((*created)["ApprovalRequestId"].get<std::string>(),
                                           devserver::DevApprovalStore::kApproved, inSeconds(600)));
    EXPECT_EQ(activate(), "jit-activate 0");
    EXPECT_FALSE(isAdmin());
  }
  std::string id;
  {
    SCOPED_TRACE("the caller's approved request: used up, rights until the server's expiry");
    const auto created = server->approvals().create(asked);
    ASSERT_TRUE(created);
    id = (*created)["ApprovalRequestId"].get<std::string>();
    ASSERT_TRUE(
        server->approvals().decide(id, devserver::DevApprovalStore::kApproved, inSeconds(120)));
    EXPECT_EQ(activate(), "jit-activate 1") << qeld->log();
    const auto rights = granted();
    EXPECT_GT(rights, 60);
    EXPECT_LE(rights, 120) << "asked for 3600";
    EXPECT_TRUE(isAdmin());
    EXPECT_EQ(server->approvals().consume(id), 409) << "qeld used the approval up";
  }
  {
    SCOPED_TRACE("re-timed: never beyond the server's expiry, which the administrator may move");
    const auto retimed = [&] {
      say("jit-retime 3600");
      return seconds("Re-timing JIT elevated access to");
    };
    const auto first = retimed();
    EXPECT_GT(first, 60);
    EXPECT_LE(first, 120);
    ASSERT_TRUE(
        server->approvals().decide(id, devserver::DevApprovalStore::kApproved, inSeconds(600)));
    const auto moved = retimed();
    EXPECT_GT(moved, 500);
    EXPECT_LE(moved, 600);
  }
  {
    SCOPED_TRACE("the used approval grants no second time; ending takes the rights away");
    EXPECT_EQ(activate(), "jit-activate 0");
    say("jit-end " + std::string(kUser) + " " + std::to_string(app->pid()));
    EXPECT_TRUE(qeld->logged("Stopping JIT elevated access for user '" + std::string(kUser)));
    say("sync");
    EXPECT_EQ(lineStarting(*app, "sync"), "sync");
    EXPECT_FALSE(isAdmin()) << qeld->log();
  }
  {
    SCOPED_TRACE("offline: an unreachable server grants nothing; a checked code grants once");
    tokens->setJitRequest(policyId, request("90DEDEDC-3132-4C4D-B876-A0AA743F26E6"));
    server->injectFault("/Agent/v1/approvalsQuery",
                        {.kind = devserver::Fault::Kind::Status, .status = 500, .body = "down"});
    EXPECT_EQ(activate(), "jit-activate 0");
    say("jit-verify 4077 RQ0001 RESP-RQ0002");
    EXPECT_EQ(lineStarting(*app, "jit-verify "), "jit-verify 1 Verification code was invalid.");
    say("jit-verify 4077 RQ0001 resp-rq0001");
    EXPECT_EQ(lineStarting(*app, "jit-verify "), "jit-verify 2 -") << qeld->log();
    EXPECT_EQ(activate(), "jit-activate 1") << qeld->log();
    const auto rights = granted();
    EXPECT_GT(rights, 200);
    EXPECT_LE(rights, 300) << "the one-time duration";
    EXPECT_TRUE(isAdmin());
    EXPECT_EQ(activate(), "jit-activate 0") << "once";
  }
}

// A package the install helper asks about, denied by a policy whose first action denies it:
// its event is an install-helper operation, so the policy's copy action grants no install
// right for it.
TEST_F(QeldServerFlowsTest, ADeniedPackageGetsNoInstallRightFromTheCopyAction) {
  const auto packages = root / "/opt/packages";
  fs::create_directories(packages);
  auto items = policyFor(packages, "PACKAGE-POLICY", {"DENY", "COPY"});
  items.push_back(item("DenyExecuteContract", "DENY", "db820bd7-1497-4265-b6bc-26d5e3f3a723", ""));
  items.push_back(item("AllowCopyContract", "COPY", "17a4d9bf-5b33-413b-9541-4e5462561cf1", ""));
  configure(items, {"PACKAGE-POLICY"});
  startQeld();
  const auto package = program(packages, "tool.pkg", "xar!");

  ASSERT_TRUE(app->write("install " + package.string() + " 8800 0\n"));
  EXPECT_EQ(lineStarting(*app, "notifier: helperCallback:"),
            "notifier: helperCallback: " + package.string() + " 32")
      << qeld->log();
  ChildProcess plugin({ZV_FAKE_PLUGIN}, qeld->environment());
  ASSERT_EQ(plugin.readLine(), "connected") << plugin.standardError();
  ASSERT_TRUE(plugin.write("right system.install.software 8800\n"));
  EXPECT_EQ(plugin.readLine(), "right 0");
  EXPECT_TRUE(qeld->logged("because the installer helper operation is denied."));
}

}  // namespace
