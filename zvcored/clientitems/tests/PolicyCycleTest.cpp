/*
 * Runs policy cycles against the development server and checks what they leave: saved settings,
 * loaded jobs, the just-in-time request, stored references and the time until the next cycle. The
 * builders at the top make the XML; a test serves it, synchronises so that the rows are stored and
 * enabled, and then processes those rows. Some tests damage or lock the database file through a
 * second connection, or cut off the server, and then look at how the manager recovers. Following
 * references is also tested alone, against a store that only counts calls.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/config/database/SqliteDatabase.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/contracts/actions/AdvancedMessageType.h"
#include "base/contracts/filters/AppBundleFilterContract.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/launchd/NoServiceManagerLaunchctl.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/companions/ServedCompanion.h"
#include "testing/support/Eventually.h"
#include "testing/support/SqliteTool.h"
#include "zvcored/clientitems/ConfigurationPolicySteps.h"
#include "zvcored/clientitems/ItemsOfInterest.h"
#include "zvcored/clientitems/LocalSecurityServiceAccountProvisioning.h"
#include "zvcored/clientitems/tests/ClientItemStoreFixture.h"

using namespace zv;
using namespace clientitems_tests;
using testing_support::clientItemWithId;
using Kind = AgentPolicyType::Kind;

namespace {

// The number becomes the last group as twelve hexadecimal digits, so policyId(100) ends in
// 000000000064. Policies and items have different leading groups, so equal numbers never give
// equal ids.
Uuid policyId(int n) { return *Uuid::parse(fmt::format("11111111-AAAA-4AAA-8AAA-{:012X}", n)); }
Uuid itemId(int n) { return *Uuid::parse(fmt::format("22222222-BBBB-4BBB-8BBB-{:012X}", n)); }

const Uuid kAdminFilter = uuidLiteral(AppBundleFilterContract::kAdminPrivilegeRequestFilter);
const Uuid kRsaSha1 = uuidLiteral("BC4EBC42-ACFC-4A51-90C3-4DE2F09486D5");
const Uuid kRsaSha256 = uuidLiteral("CCA0ED19-C894-4E75-89B2-ABAD4D4634D2");
const Uuid kSha1 = uuidLiteral("3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF");
const Uuid kSha256 = uuidLiteral("1A160EE1-61C1-41F2-8758-A7562E84B358");
const Uuid kSha512 = uuidLiteral("43F85437-2E39-4CA5-869D-1853F0698FCB");
const Uuid kAuthenticode2 =
    uuidLiteral("FBB9149B-5731-499F-8603-22F7871901F9");  // known, not built
// A well-formed UUID, so it gets through the parsing of the policy and fails only when an
// algorithm is looked up for it.
const Uuid kNoAlgorithm = uuidLiteral("0BADBEEF-0000-4000-8000-000000000000");

// An empty list gives empty text, which leaves the surrounding element present but empty. The
// default element has a prefix that the enclosing document must declare; the agent configuration
// below brings its own root and passes the plain name instead.
std::string guids(const std::vector<Uuid>& ids, std::string_view element = "a:guid") {
  std::string text;
  for (const auto& id : ids) text += fmt::format("<{0}>{1}</{0}>", element, id.uuidString());
  return text;
}

// Both durations are given in minutes, while the settings made from them are in seconds: 10
// minutes between events become 600, and 30 minutes of approval become 1800.
std::string configurationPolicy(const Uuid& id, std::int64_t priority, std::int64_t eventsMinutes,
                                std::int64_t jitMinutes) {
  return clientItemWithId(
      "ApplicationControlConfigPolicyContract", id.uuidString(),
      fmt::format("<Priority>{}</Priority><QuarantinePath>/q</QuarantinePath>"
                  "<IntervalEvents>{}</IntervalEvents>"
                  "<JITOneTimeDurationInMinutes>{}</JITOneTimeDurationInMinutes>",
                  priority, eventsMinutes, jitMinutes));
}

// The defaults all pass the policy's checks, so a test sets only the values it is about and no
// unrelated complaint gets into the log.
struct AgentSettings {
  std::int64_t pollingMilliseconds = 60000;
  bool showMenuBarIcon = true;
  std::vector<Uuid> allowed{kRsaSha256};
  Uuid event = kRsaSha256;
  std::vector<Uuid> hashes{kSha256};
  std::vector<Uuid> credentials;
};

// The arguments have to follow the order of the placeholders: id, polling interval, icon, allowed
// algorithms, event algorithm, hashes, credentials. They are all put in as text, so a swap would
// compile and give a policy with the wrong content.
std::string agentConfigurationPolicy(const Uuid& id, const AgentSettings& settings) {
  return fmt::format(
      R"(<MacAgentConfigurationContract xmlns="http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/" xmlns:sdcac="http://schemas.velmora.com/dc/Agent/ClientItems/">
  <sdcac:ItemId>{}</sdcac:ItemId><sdcac:Name>Agent settings</sdcac:Name>
  <x:Sections xmlns:x="http://schemas.velmora.com/dc/Agent/ClientItems/Configuration/">
    <x:MacAgentConfigurationSection><x:Values>
      <x:ParameterValue><x:Name>dkwImmediateTaskExecutionPollingIntervalMs</x:Name><x:Value>{}</x:Value></x:ParameterValue>
      <x:ParameterValue><x:Name>dkwLoadSystemTrayIconBool</x:Name><x:Value>{}</x:Value></x:ParameterValue>
    </x:Values></x:MacAgentConfigurationSection>
  </x:Sections>
  <HashConfiguration>
    <AllowedClientItemSignatureAlgorithmIds>{}</AllowedClientItemSignatureAlgorithmIds>
    <EventSignatureAlgorithmId>{}</EventSignatureAlgorithmId>
    <InventoryHashAlgorithmIds>{}</InventoryHashAlgorithmIds>
  </HashConfiguration>
  <AgentCredentialIds>{}</AgentCredentialIds>
</MacAgentConfigurationContract>)",
      id.uuidString(), settings.pollingMilliseconds, settings.showMenuBarIcon ? "YES" : "NO",
      guids(settings.allowed, "guid"), settings.event.uuidString(), guids(settings.hashes, "guid"),
      guids(settings.credentials, "guid"));
}

// The cases further down fill this by position, as in filters, actions, priority, mandatory
// filters, child actions. Moving a field would change their meaning without a compile error
// wherever the types match.
struct ControlPolicy {
  std::vector<Uuid> positive;
  std::vector<Uuid> actions;
  std::int64_t priority = 0;
  std::vector<Uuid> mandatory;
  std::vector<Uuid> childActions;
};

// The XML has its elements in another order than the struct: actions, child actions, mandatory
// filters, positive filters, priority. The negative filters are always empty.
std::string applicationControlPolicy(const Uuid& id, const ControlPolicy& policy) {
  return clientItemWithId(
      "ApplicationControlPolicyContract", id.uuidString(),
      fmt::format("<ApplicationActionIds>{}</ApplicationActionIds>"
                  "<ChildApplicationActionIds>{}</ChildApplicationActionIds>"
                  "<ManditoryFilterIds>{}</ManditoryFilterIds>"
                  "<NegativeFileFilterIds/><PositiveFileFilterIds>{}</PositiveFileFilterIds>"
                  "<Priority>{}</Priority><SendActionEvent>true</SendActionEvent>",
                  guids(policy.actions), guids(policy.childActions), guids(policy.mandatory),
                  guids(policy.positive), policy.priority));
}

// The start boundary in 2020 lies before the fixture's clock, which stands in March 2025, so the
// boot trigger has already begun to count when the policy is processed.
std::string scheduledPolicy(const Uuid& id) {
  return fmt::format(
      R"(<RemoteScheduledClientCommandContract xmlns="http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/" xmlns:i="http://www.w3.org/2001/XMLSchema-instance">
  <ItemId>{}</ItemId><Name>Scheduled</Name>
  <ClientCommandId>A1B2C3D4-0000-4000-8000-000000000021</ClientCommandId>
  <Triggers><Trigger i:type="BootTrigger"><StartBoundary>2020-01-01T00:00:00Z</StartBoundary><Repetition/></Trigger></Triggers>
</RemoteScheduledClientCommandContract>)",
      id.uuidString());
}

std::string bundleFilter(const Uuid& id) {
  return clientItemWithId("AppBundleFilterContract", id.uuidString(),
                          "<BundleName>Privileges.app</BundleName>");
}

// The message type goes into the XML as its number, and it alone decides between an approval
// request and a justification; the rest of the text is the same.
std::string message(const Uuid& id, AdvancedMessageType type) {
  return clientItemWithId(
      "DisplayAdvancedMessageContract", id.uuidString(),
      fmt::format("<ApprovalTypeId>A1B2C3D4-0000-4000-8000-000000000008</ApprovalTypeId>"
                  "<Message>Ask</Message><Title>Admin</Title><MessageType>{}</MessageType>",
                  static_cast<std::int64_t>(type)));
}

// The include ids are what the tests follow from one filter to the next. With an empty list the
// filter names nothing and ends a chain.
std::string fileSpecification(const Uuid& id, const std::vector<Uuid>& includes) {
  return clientItemWithId("FileSpecificationFilterContract", id.uuidString(),
                          "<FilePath>/tmp</FilePath><FileSpec>*.pkg</FileSpec><IncludeFilterIds>" +
                              guids(includes) + "</IncludeFilterIds>");
}

std::string secondaryFilter(const Uuid& id, const std::vector<Uuid>& filters) {
  return clientItemWithId("SecondaryFileFilterContract", id.uuidString(),
                          "<FilterIds>" + guids(filters) + "</FilterIds>");
}

template <typename T>
std::shared_ptr<const T> contract(const std::string& xml) {
  auto made = XmlBasedContractFactory::shared().makeContract(xml);
  // The text after the check is evaluated only if the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(made) << made.error().description();
  return made ? std::dynamic_pointer_cast<const T>(*made) : nullptr;
}

// The mode is set explicitly, so that the umask of the test run does not decide who may write the
// file. The owner is the user running the tests.
void writeRootOwnedFile(const std::filesystem::path& file, const std::string& text) {
  testing_support::writeFile(file, text);
  ::chmod(file.c_str(), 0644);
}

// The credentials the local security daemon's stand-in was asked to provision with.
std::vector<Uuid> serviceAccountRequests(const companions::RecordingLocalSecurity& standIn) {
  std::vector<Uuid> ids;
  for (const auto& call : standIn.calls()) ids.push_back(call.id);
  return ids;
}

// Adds the views and shortcuts the cycle tests share: job files and loaded jobs for scheduled
// policies, the settings as saved on disk, and ways to put rows in the store without the server or
// to run the configuration steps without a store.
class PolicyCycleTest : public ClientItemStoreFixture {
 protected:
  // The boot job file the task manager writes for a scheduled policy.
  std::filesystem::path jobFile(const Uuid& policy) const {
    return root / ("/Library/LaunchDaemons/com.velmora.agent." + policy.uuidString() +
                   ".trigger.boot.plist");
  }
  // The policies whose jobs the service manager has loaded, in the order they were loaded.
  std::vector<Uuid> loadedJobIds() const {
    std::vector<Uuid> ids;
    for (const auto& job : launchctl->loadedJobs()) {
      const std::string prefix = "com.velmora.agent.";
      // The 36 characters after the prefix are the length of a UUID's text; what the label has
      // after them is cut off.
      ids.push_back(*Uuid::parse(job.identity.label.substr(prefix.size(), 36)));
    }
    return ids;
  }

  // Reads the file rather than the configuration object, so a setting changed in memory but not
  // saved does not pass.
  nlohmann::json savedSettings() {
    return nlohmann::json::parse(
        testing_support::readFile(root / Constants::File::agentConfiguration));
  }

  static std::vector<Uuid> uuidsIn(const nlohmann::json& array) {
    std::vector<Uuid> ids;
    for (const auto& text : array) ids.push_back(*Uuid::parse(text.get<std::string>()));
    return ids;
  }

  // Uses the same recording neighbours as the manager, so a test can call a single step and still
  // see which events interval was set and which credentials were asked for.
  ConfigurationPolicySteps configurationSteps() {
    return ConfigurationPolicySteps(configuration, eventProcessor, serviceAccount,
                                    platform::Logger("com.velmora.zv.core", "clientitemmanager"));
  }

  // Stores an enabled policy straight into the database, after those stored before it.
  void storePolicy(const Uuid& id, const std::string& xml, Kind kind) {
    // An assertion that fails here leaves only this helper, not the test that called it. The row
    // is marked enabled by hand because no pass of the applicable policies does it.
    ASSERT_TRUE(
        manager->clientItemDatabase()->save(ClientItem{.itemId = id,
                                                       .typeId = ClientItemType::agentPolicy().id(),
                                                       .subtypeId = AgentPolicyType(kind).id(),
                                                       .xml = xml,
                                                       .clientHash = "stored",
                                                       .enabled = true}));
  }

  // A database error makes value() throw, so an empty result means that there is no request row.
  std::optional<ClientItemJitAdminRequest> storedRequest() {
    return manager->clientItemDatabase()->clientItemJitAdminRequest().value();
  }

  void trustThisProgram() {
    writeRootOwnedFile(root / platform::CodeRequirement::kTrustedProgramsFile,
                       std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
  }
};

}  // namespace

TEST_F(PolicyCycleTest, OneCycleSavesTheConfigurationPoliciesSettings) {
  // Collects each new polling interval the configuration announces; the first parameter, the value
  // before the change, is ignored.
  std::vector<double> pollingIntervals;
  const auto observation = configuration->observeTaskPollingInterval(
      [&](double, double now) { pollingIntervals.push_back(now); });
  // Sets 60 s before the cycle, so the policy's 1000 ms is a change that gets announced. The two
  // recorded values then come from this line and from the policy.
  configuration->updateDkwImmediateTaskExecutionPollingIntervalMilliseconds(60000);
  const auto config = policyId(1);
  const auto agent = policyId(2);
  servePolicy(config, configurationPolicy(config, 1, 10, 0), Kind::ApplicationControlConfigPolicy);
  servePolicy(agent,
              agentConfigurationPolicy(agent, {.pollingMilliseconds = 1000,
                                               .showMenuBarIcon = true,
                                               .allowed = {kRsaSha256, kRsaSha1},
                                               .event = kRsaSha1,
                                               .hashes = {kSha512, kSha1}}),
              Kind::MacAgentConfiguration);

  ASSERT_TRUE(synchroniseAndProcess());
  auto saved = savedSettings();
  // The policy gives 0 minutes for a one-time approval, and 14400 seconds, four hours, are saved.
  // The 30 minutes served later are taken as they are and become 1800.
  EXPECT_EQ(saved["jitAdminPrivilegesOneTimeApprovalDurationSeconds"], 14400);
  EXPECT_EQ(saved["showMenuBarIcon"], true);
  // The setting keeps the 1000 ms of the policy although the interval in use, checked further
  // down, is 300 s: the limit is applied when the interval is worked out, not when the setting is
  // saved.
  EXPECT_EQ(saved["dkwImmediateTaskExecutionPollingIntervalMilliseconds"], 1000);
  // The order is that of the policy, not sorted, for the signature algorithms as well as for the
  // hashes.
  EXPECT_EQ(uuidsIn(saved["allowedClientItemSignatureAlgorithmIds"]),
            (std::vector<Uuid>{kRsaSha256, kRsaSha1}));
  EXPECT_EQ(*Uuid::parse(saved["eventSignatureAlgorithmId"].get<std::string>()), kRsaSha1);
  EXPECT_EQ(uuidsIn(saved["inventoryHashAlgorithmIds"]), (std::vector<Uuid>{kSha512, kSha1}));
  // Agent-configuration policies are applied, not listed.
  EXPECT_EQ(uuidsIn(saved["enabledPolicies"]), std::vector<Uuid>{config});
  // Below the smallest polling interval: every 300 s.
  EXPECT_EQ(pollingIntervals, (std::vector<double>{60, 300}));
  EXPECT_EQ(eventProcessor->eventsInterval().count(), 600);
  EXPECT_EQ(eventProcessor->updates(), 1);

  // The same interval again: the event processor's timer is not re-armed.
  ASSERT_TRUE(manager->processApplicablePolicies());
  EXPECT_EQ(eventProcessor->updates(), 1);

  // The same id with other numbers is a new version of the policy. Its 15 minutes differ from the
  // 10 in force, so the event processor is set a second time, to 900 s.
  servePolicy(config, configurationPolicy(config, 1, 15, 30), Kind::ApplicationControlConfigPolicy);
  ASSERT_TRUE(synchroniseAndProcess());
  EXPECT_EQ(eventProcessor->updates(), 2);
  EXPECT_EQ(eventProcessor->eventsInterval().count(), 900);
  EXPECT_EQ(savedSettings()["jitAdminPrivilegesOneTimeApprovalDurationSeconds"], 1800);
}

TEST_F(PolicyCycleTest, TheLowestPriorityNumberWinsAndTiesGoToThePolicyStoredFirst) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> priorities;  // in the order stored
    size_t chosen;
  };
  const std::vector<Case> cases{
      {"10, 5, 5", {10, 5, 5}, 1},
      {"0, -1", {0, -1}, 1},
      {"-1, 0", {-1, 0}, 0},
      {"one", {7}, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case gets a new, empty store: rows left from the case before would compete for the
    // lowest priority and change which row was stored first. The manager is let go before its
    // folder is removed.
    manager.reset();
    std::filesystem::remove_all(root / (kAgentDirectory + "/ClientItems"));
    manager = makeManager();
    // Ids fall as the rows are stored, so the order of ids is not the order of rows.
    std::vector<Uuid> ids;
    for (size_t i = 0; i < test.priorities.size(); ++i) {
      // The first row gets policyId(100), the next 99, then 98. For 10, 5, 5 the choice must be
      // 99, the earlier of the two rows with 5, although 98 is the smaller id.
      ids.push_back(policyId(static_cast<int>(100 - i)));
      storePolicy(ids.back(), configurationPolicy(ids.back(), test.priorities[i], 5, 5),
                  Kind::ApplicationControlConfigPolicy);
    }
    // The second run starts with the settings the first has applied and must come to the same
    // choice.
    for (int run = 0; run < 2; ++run) {
      testing_support::LogCapture log;
      ASSERT_TRUE(manager->processApplicablePolicies());
      EXPECT_TRUE(log->contains(
          fmt::format("Using application control configuration policy "
                      "ApplicationControlConfigPolicyContract sample - {} with priority ({}).",
                      ids[test.chosen].uuidString(), test.priorities[test.chosen])));
    }
  }
}

TEST_F(PolicyCycleTest, AlgorithmIdsThatNameNoUsableAlgorithmAreDroppedOrKeepTheSetting) {
  // Each case gives the lists served, then the algorithm ids expected in the configuration
  // afterwards, then the log lines to be found. An empty list of lines means that nothing may be
  // reported as ignored or retained.
  struct Case {
    const char* name;
    AgentSettings settings;
    std::vector<Uuid> allowed;
    Uuid event;
    std::vector<Uuid> hashes;
    std::vector<std::string> lines;
  };
  const std::string policy = "MacAgentConfigurationContract";
  const std::vector<Case> cases{
      {"all valid",
       {.allowed = {kRsaSha256, kRsaSha1}, .event = kRsaSha256, .hashes = {kSha256, kSha512}},
       {kRsaSha256, kRsaSha1},
       kRsaSha256,
       {kSha256, kSha512},
       {}},
      {"an unknown signature id",
       {.allowed = {kNoAlgorithm, kRsaSha256}, .event = kRsaSha256, .hashes = {kSha256}},
       {kRsaSha256},
       kRsaSha256,
       {kSha256},
       {"Mac agent configuration policy Agent settings - invalid value in "
        "AllowedClientItemSignatureAlgorithmIds: " +
        kNoAlgorithm.uuidString()}},
      {"a hash id where a signature id belongs",
       {.allowed = {kSha256}, .event = kSha256, .hashes = {kSha256}},
       {kRsaSha1},
       kRsaSha1,
       {kSha256},
       {"Mac agent configuration policy Agent settings had no valid "
        "AllowedClientItemSignatureAlgorithmIds - current setting will be retained",
        "Mac agent configuration policy Agent settings had invalid EventSignatureAlgorithmId - "
        "current setting will be retained"}},
      {"the known but unsupported hash",
       {.allowed = {kRsaSha256}, .event = kRsaSha256, .hashes = {kAuthenticode2, kSha512}},
       {kRsaSha256},
       kRsaSha256,
       {kSha512},
       {"Mac agent configuration policy Agent settings - ignoring unsupported algorithm in "
        "InventoryHashAlgorithmIds: " +
        kAuthenticode2.uuidString()}},
      {"no valid hash",
       {.allowed = {kRsaSha256}, .event = kRsaSha256, .hashes = {kNoAlgorithm}},
       {kRsaSha256},
       kRsaSha256,
       {kSha1},
       {"Mac agent configuration policy Agent settings - ignoring invalid value in "
        "InventoryHashAlgorithmIds: " +
            kNoAlgorithm.uuidString(),
        "Mac agent configuration policy Agent settings had no valid InventoryHashAlgorithmIds - "
        "current setting will be retained"}},
      {"empty lists",
       {.allowed = {}, .event = kRsaSha256, .hashes = {}},
       {kRsaSha1},
       kRsaSha256,
       {kSha1},
       {"had no valid AllowedClientItemSignatureAlgorithmIds",
        "had no valid InventoryHashAlgorithmIds"}},
  };
  auto steps = configurationSteps();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case starts from SHA-1 settings, which makes a kept setting visible. A case whose list
    // holds no usable id must end with kRsaSha1 or kSha1, while one with a usable id must end with
    // just the usable ones, in the policy's order.
    configuration->updateAllowedClientItemSignatureAlgorithms(
        {makeSignatureAlgorithm(kRsaSha1).value()});
    configuration->updateEventSignatureAlgorithm(makeSignatureAlgorithm(kRsaSha1).value());
    configuration->updateInventoryHashAlgorithms({HashAlgorithm::sha1()});
    const auto agent = contract<MacAgentConfigurationContract>(
        agentConfigurationPolicy(policyId(1), test.settings));
    ASSERT_TRUE(agent);
    testing_support::LogCapture log;
    // Calls the step directly with one contract, so neither the store nor the choice between
    // several policies plays a part.
    ASSERT_TRUE(steps.processMacAgentConfigurationPolicies({agent}));
    EXPECT_EQ(configuration->allowedClientItemSignatureAlgorithmIds(), test.allowed);
    EXPECT_EQ(configuration->eventSignatureAlgorithmId(), test.event);
    EXPECT_EQ(configuration->inventoryHashAlgorithmIds(), test.hashes);
    for (const auto& line : test.lines) EXPECT_TRUE(log->contains(line)) << line;
    // Holds for the case with only valid ids: its settings are replaced without a word about
    // dropped or kept values.
    if (test.lines.empty()) {
      EXPECT_FALSE(log->contains("retained"));
      EXPECT_FALSE(log->contains("ignoring"));
    }
  }
}

TEST_F(PolicyCycleTest, WithoutAPlatformIdTheSettingsAreSavedAndNoAccountIsAskedFor) {
  configuration->updatePlatformId(std::nullopt);
  // The two policies disagree about the icon, and only the first names a credential. The saved
  // settings and the credential asked for therefore show which of them was used.
  const auto first = contract<MacAgentConfigurationContract>(
      agentConfigurationPolicy(policyId(1), {.showMenuBarIcon = true, .credentials = {itemId(9)}}));
  const auto second = contract<MacAgentConfigurationContract>(
      agentConfigurationPolicy(policyId(2), {.showMenuBarIcon = false}));
  testing_support::LogCapture log;
  auto steps = configurationSteps();
  const auto applied = steps.processMacAgentConfigurationPolicies({first, second});
  // The missing registration is reported as an error although the settings are saved. It affects
  // only the service account, which is not asked for without a platform id.
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, ClientItemManagerError::Code::notRegistered);
  // True is the first policy's value; the second, which says false, is not applied over it.
  EXPECT_EQ(savedSettings()["showMenuBarIcon"], true);
  EXPECT_TRUE(serviceAccount->requests().empty());
  EXPECT_TRUE(log->contains("Will not provision service account because agent is not registered"));

  // Registered: the first policy's first credential, or the zero GUID without one.
  configuration->updatePlatformId(kPlatformId);
  ASSERT_TRUE(steps.processMacAgentConfigurationPolicies({first, second}));
  ASSERT_TRUE(steps.processMacAgentConfigurationPolicies({second}));
  // The first call finds a credential in the first policy. The second passes only the policy
  // without one, so the account is asked for with the zero id rather than not at all.
  EXPECT_EQ(serviceAccount->requests(), (std::vector<Uuid>{itemId(9), Uuid::zero()}));

  // Nothing to apply: nothing changes and nothing is saved.
  std::filesystem::remove(root / Constants::File::agentConfiguration);
  ASSERT_TRUE(steps.processMacAgentConfigurationPolicies({}));
  // No policy to choose from is a success holding a null pointer, not an error.
  EXPECT_TRUE(steps.processConfigurationPolicies({}).value() == nullptr);
  EXPECT_FALSE(std::filesystem::exists(root / Constants::File::agentConfiguration));
  EXPECT_TRUE(log->contains("No Mac agent configuration policies found."));
  EXPECT_TRUE(log->contains("No application control configuration policies found."));
}

TEST_F(PolicyCycleTest, TheLocalSecurityServiceIsAskedOverItsSocketAndItsAbsenceOnlyLogged) {
  trustThisProgram();
  // The provisioning has to be replaced before makeManager(), which hands the current one to the
  // store. A manager made earlier would go on using the recording one.
  provisioning = std::make_shared<LocalSecurityServiceAccountProvisioning>();
  manager = makeManager();
  const auto agent = policyId(1);
  const auto scheduled = policyId(2);
  servePolicy(scheduled, scheduledPolicy(scheduled), Kind::RemoteScheduledClientCommand);

  // The credentials go into the policy, asked is the id the service should be given, and line is
  // what the log must say. Only the last two cases end in an error line, and they alone tell an
  // absent service from a silent one.
  struct Case {
    const char* name;
    std::vector<Uuid> credentials;
    std::optional<bool> service;  // none: no service; false: one that never answers
    std::optional<Uuid> asked;
    std::string line;
  };
  const std::vector<Case> cases{
      {"first credential",
       {itemId(1), itemId(2)},
       true,
       itemId(1),
       "Service account is provisioned with Secure Token support."},
      {"no credential",
       {},
       true,
       Uuid::zero(),
       "Service account is provisioned with Secure Token support."},
      {"no service",
       {itemId(1)},
       std::nullopt,
       std::nullopt,
       "Error provisioning service account: "},
      {"a service that never answers",
       {itemId(1)},
       false,
       itemId(1),
       "Error provisioning service account: The local security daemon did not answer within"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Only the service that never answers is waited out, briefly; a service that answers, or
    // none at all, must be told apart from a time-out however slow a loaded machine is.
    const bool waitedOut = test.service == false;
    writeRootOwnedFile(
        root / TimingSettings::kLogicalPath,
        fmt::format(R"({{"serviceAccountProvisioningTimeout": {}}})", waitedOut ? "0.3" : "60"));
    // The policy is served again in each case with that case's credentials; the scheduled policy
    // stays as it was and serves as the proof that the cycle went on.
    servePolicy(agent, agentConfigurationPolicy(agent, {.credentials = test.credentials}),
                Kind::MacAgentConfiguration);
    auto standIn = std::make_shared<companions::RecordingLocalSecurity>();
    standIn->setAnswer(test.service == true ? companions::Answer::normally
                                            : companions::Answer::never);
    std::unique_ptr<companions::ServedCompanion> service;
    if (test.service) {
      service = companions::ServedCompanion::serve(standIn);
      ASSERT_TRUE(service);
    }
    manager = makeManager();
    testing_support::LogCapture log;
    ASSERT_TRUE(synchroniseAndProcess());
    // Without a service nobody can record a request, so the expected list is empty.
    const auto expected = test.asked ? std::vector<Uuid>{*test.asked} : std::vector<Uuid>{};
    if (waitedOut) {
      // The caller gives up after its time whether or not its request got there: on a loaded
      // machine the connection may not even have been made by then. What did arrive is the
      // credential asked for, once.
      const auto requests = serviceAccountRequests(*standIn);
      EXPECT_LE(requests.size(), 1u);
      for (const auto& request : requests) EXPECT_EQ(request, *test.asked);
    } else {
      // An answer came: the request was there.
      standIn->waitFor(expected.size());
      EXPECT_EQ(serviceAccountRequests(*standIn), expected);
    }
    EXPECT_TRUE(log->contains(test.line)) << test.line;
    // The later steps ran whatever the answer: the scheduled policy's boot job is loaded.
    EXPECT_EQ(loadedJobIds(), std::vector<Uuid>{scheduled});
    if (service) service->stop();
  }
}

// The task manager turns each policy's boot trigger into a job; where no service manager runs,
// the first job cannot be loaded and the pass ends there.
TEST_F(PolicyCycleTest, ScheduledPoliciesGoToTheTaskManagerInOrderUntilOneFails) {
  const std::vector<Uuid> ids{policyId(1), policyId(2), policyId(3)};
  for (const auto& id : ids)
    servePolicy(id, scheduledPolicy(id), Kind::RemoteScheduledClientCommand);
  testing_support::LogCapture log;
  ASSERT_TRUE(synchroniseAndProcess());
  // The jobs come out in the order of the policies, all three of them, which is the measure for
  // the run below that stops at the first.
  EXPECT_EQ(loadedJobIds(), ids);
  EXPECT_TRUE(log->contains("Processing scheduled policy " + ids[0].uuidString() + " - Scheduled"));
  EXPECT_TRUE(log->contains("Scheduling boot trigger for task Scheduled."));

  // The files of the run that worked are removed, so a file found after the failing run was
  // written by that run.
  for (const auto& id : ids) std::filesystem::remove(jobFile(id));
  // The order counts: the new task manager becomes what makeManager() hands out, and only a store
  // made after that uses it. The rows are already stored and enabled, so the cycle needs no
  // further synchronisation.
  taskManager = makeTaskManager(std::make_shared<platform::NoServiceManagerLaunchctl>());
  scheduleUpdating = taskManager;
  manager = makeManager();
  // An id that no policy here has. If it is still listed afterwards, the failed pass ended before
  // it came to saving the enabled policies.
  const std::vector<Uuid> before{policyId(99)};
  configuration->updateEnabledPolicies(before);
  const auto failed = manager->processApplicablePolicies();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description(),
            "Bootstrap failed: 5: No service manager runs on this machine; the job " +
                jobFile(ids[0]).filename().string() + " was written, not loaded.");
  // The first job was written before loading it failed, so its file is there; the second policy
  // was not reached.
  EXPECT_TRUE(std::filesystem::exists(jobFile(ids[0])));
  EXPECT_FALSE(std::filesystem::exists(jobFile(ids[1])));
  EXPECT_EQ(configuration->enabledPolicies(), before);
}

TEST_F(PolicyCycleTest, TheJustInTimeRequestIsTheLoneAdminFilterPolicyWithAnApprovalMessage) {
  const auto approval = itemId(1);
  const auto secondApproval = itemId(2);
  const auto justification = itemId(3);
  const auto otherFilter = itemId(4);
  // The filters and actions are served once and stay the same for all cases; only the policies
  // that name them change.
  serveItem(kAdminFilter, bundleFilter(kAdminFilter), ClientItemType::fileFilter());
  serveItem(otherFilter, bundleFilter(otherFilter), ClientItemType::fileFilter());
  serveItem(approval, message(approval, AdvancedMessageType::approvalRequest),
            ClientItemType::applicationAction());
  serveItem(secondApproval, message(secondApproval, AdvancedMessageType::approvalRequest),
            ClientItemType::applicationAction());
  serveItem(justification, message(justification, AdvancedMessageType::justification),
            ClientItemType::applicationAction());

  // The chosen index counts from zero while the policies are numbered from one: index 1 in the
  // case of 3 against 1 means policyId(2) and its action, the second approval. In the tie index 0
  // wins, the policy served first.
  struct Case {
    const char* name;
    std::vector<ControlPolicy> policies;  // served as policyId(1), policyId(2), …
    std::optional<size_t> chosen;
  };
  const std::vector<Case> cases{
      {"a lone 500", {{{kAdminFilter}, {approval}, 500}}, 0},
      {"a second positive filter", {{{kAdminFilter, otherFilter}, {approval}, 1}}, std::nullopt},
      {"two actions", {{{kAdminFilter}, {approval, secondApproval}, 1}}, std::nullopt},
      {"no action", {{{kAdminFilter}, {}, 1}}, std::nullopt},
      {"a justification message", {{{kAdminFilter}, {justification}, 1}}, std::nullopt},
      {"another filter", {{{otherFilter}, {approval}, 1}}, std::nullopt},
      {"priorities 3 against 1",
       {{{kAdminFilter}, {approval}, 3}, {{kAdminFilter}, {secondApproval}, 1}},
       1},
      {"a tie", {{{kAdminFilter}, {approval}, 2}, {{kAdminFilter}, {secondApproval}, 2}}, 0},
      {"mandatory filters and child actions play no part",
       {{{kAdminFilter}, {approval}, 4, {otherFilter}, {justification}}},
       0},
  };
  size_t served = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Takes the previous case's policies off the server, as many as it had. Otherwise the second
    // policy of a case with two would still apply in a later case with one.
    for (size_t i = 0; i < served; ++i)
      server->clientItems().remove(policyId(int(i + 1)).uuidString());
    served = test.policies.size();
    for (size_t i = 0; i < served; ++i)
      servePolicy(policyId(int(i + 1)),
                  applicationControlPolicy(policyId(int(i + 1)), test.policies[i]),
                  Kind::ApplicationControlPolicy);
    ASSERT_TRUE(synchroniseAndProcess());
    const auto request = storedRequest();
    // The case before may have left a request, as the first one does for the second. An empty
    // result therefore also shows that an old request is cleared once no policy qualifies.
    if (!test.chosen) {
      EXPECT_FALSE(request);
      EXPECT_FALSE(manager->jitAdminPolicyInfo().value());
      continue;
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->policyId, policyId(int(*test.chosen + 1)));
    EXPECT_EQ(request->actionId, test.policies[*test.chosen].actions.front());
    const auto info = manager->jitAdminPolicyInfo().value();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->policyId, request->policyId);
    EXPECT_TRUE(info->sendEvent);
    // The information carries the action's XML rather than only its id, so the id is looked for in
    // that text.
    EXPECT_NE(info->actionXml.find(request->actionId.uuidString()), std::string::npos);
  }
}

TEST_F(PolicyCycleTest, AnAdminFilterOnlyOnTheServerQualifiesInTheSameRun) {
  const auto approval = itemId(1);
  serveItem(kAdminFilter, bundleFilter(kAdminFilter), ClientItemType::fileFilter());
  serveItem(approval, message(approval, AdvancedMessageType::approvalRequest),
            ClientItemType::applicationAction());
  servePolicy(policyId(1), applicationControlPolicy(policyId(1), {{kAdminFilter}, {approval}, 1}),
              Kind::ApplicationControlPolicy);
  // This pass stores only the policy; the filter and the message are still on the server alone.
  // The cycle has to fetch them before it looks for the just-in-time policy, or that policy would
  // qualify only one run later.
  ASSERT_TRUE(manager->updateApplicablePolicies());
  ASSERT_FALSE(stored(kAdminFilter));
  testing_support::LogCapture log;
  ASSERT_TRUE(manager->processApplicablePolicies());
  EXPECT_TRUE(stored(kAdminFilter));
  EXPECT_TRUE(stored(approval));
  ASSERT_TRUE(storedRequest());
  // The table is cleared before a request is written even when it is empty, so the first run
  // reports 0 and the second, which finds the row of the first, reports 1.
  EXPECT_TRUE(log->contains("0 item(s) were cleared from the ClientItemJitAdminRequest table."));

  // A database whose trigger refuses the new row: the table ends empty and the cycle fails.
  {
    // A second connection to the same file, closed at the end of the block, so it is out of the
    // way when the cycle runs. The trigger stays in the database and turns down every new request
    // row.
    auto fixture = SqliteDatabase::open(manager->clientItemDatabase()->databaseFile(),
                                        SqliteDatabase::Mode::readWrite, std::chrono::seconds(5));
    ASSERT_TRUE(fixture);
    ASSERT_TRUE(
        (*fixture)->run("CREATE TRIGGER refuse BEFORE INSERT ON ClientItemJitAdminRequest "
                        "BEGIN SELECT RAISE(ABORT, 'request refused'); END"));
  }
  const auto failed = manager->processApplicablePolicies();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().description().find("request refused"), std::string::npos);
  // The clearing stands although the insert after it failed. No request is left, rather than the
  // old one, which might belong to a policy that no longer qualifies.
  EXPECT_FALSE(storedRequest());
  EXPECT_TRUE(log->contains("1 item(s) were cleared from the ClientItemJitAdminRequest table."));
}

TEST_F(PolicyCycleTest, FiltersNamedByStoredFiltersAreFetchedUntilNothingNewIsNamed) {
  const auto secondary = itemId(1);
  const auto outer = itemId(2);
  const auto inner = itemId(3);
  const auto unreadable = itemId(4);
  // The references form a chain: the policy names the secondary filter, that one names the outer,
  // and the outer names the inner and the unreadable one. Each level is known only when the one
  // above it has been stored, so a single round of fetching would stop at the secondary filter.
  serveItem(secondary, secondaryFilter(secondary, {outer}), ClientItemType::fileFilter());
  serveItem(outer, fileSpecification(outer, {inner, unreadable}), ClientItemType::fileFilter());
  serveItem(inner, fileSpecification(inner, {}), ClientItemType::fileFilter());
  // The contract name is unknown, so the item can be fetched and stored but never built. It must
  // not stop the others from being followed.
  serveItem(unreadable, clientItemWithId("NoSuchFilterContract", unreadable.uuidString(), ""),
            ClientItemType::fileFilter());
  servePolicy(policyId(1), applicationControlPolicy(policyId(1), {.positive = {secondary}}),
              Kind::ApplicationControlPolicy);

  testing_support::LogCapture log;
  ASSERT_TRUE(synchroniseAndProcess());
  for (const auto& id : {secondary, outer, inner, unreadable})
    EXPECT_TRUE(stored(id)) << id.uuidString();
  // The outer filter was built before its own references were stored.
  EXPECT_TRUE(log->contains("Could not resolve client item id " + inner.uuidString()));
  // Counted, not only looked for: following the references in several rounds must not report the
  // same item again in each.
  EXPECT_EQ(log->count("Error processing file filter " + unreadable.uuidString()), 1u);

  // Next run, the stored item that cannot be built is reported through the store's resolver.
  log->clear();
  // By now everything is stored and nothing is fetched. The unreadable item is met through the
  // outer filter that includes it, which is why the lines differ from those of the first run.
  ASSERT_TRUE(manager->processApplicablePolicies());
  EXPECT_TRUE(log->contains("Could not construct contract for client item id " +
                            unreadable.uuidString() + " using ClientItemManager.Resolver: "));
  EXPECT_TRUE(log->contains("Include filter id " + unreadable.uuidString() +
                            " could not be resolved using 'Resolver'"));
}

TEST_F(PolicyCycleTest, ReferenceCyclesEndWithTheUnresolvableLine) {
  // The policy names the first filter of a case, so that is where the cycle expected in the log
  // begins. The path ends with the id it started from, as in A, B, A.
  struct Case {
    const char* name;
    std::vector<std::pair<Uuid, std::vector<Uuid>>> filters;  // each filter and what it includes
    std::vector<Uuid> cycle;
  };
  const auto a = itemId(1);
  const auto b = itemId(2);
  const auto self = itemId(3);
  const std::vector<Case> cases{
      {"A to B to A", {{a, {b}}, {b, {a}}}, {a, b, a}},
      {"A to A", {{self, {self}}}, {self, self}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    for (const auto& [id, includes] : test.filters)
      serveItem(id, fileSpecification(id, includes), ClientItemType::fileFilter());
    servePolicy(policyId(1),
                applicationControlPolicy(policyId(1), {.positive = {test.filters.front().first}}),
                Kind::ApplicationControlPolicy);
    testing_support::LogCapture log;
    // That this call returns at all is part of the test: following references without remembering
    // those already seen would not end.
    ASSERT_TRUE(synchroniseAndProcess());
    for (const auto& [id, includes] : test.filters) EXPECT_TRUE(stored(id));
    std::string path;
    // Joins the ids with arrows and puts none before the first, in the form the log line has
    // between its brackets.
    for (const auto& id : test.cycle) path += (path.empty() ? "" : " -> ") + id.uuidString();
    EXPECT_TRUE(log->contains("is part of a reference cycle (" + path + ")")) << path;
  }
}

// The store as the reference-following sees it: counts what it is asked.
class CountingStore : public PolicyStore {
 public:
  // With no database to look in, no item can be found as stored, so every id named has to be
  // fetched. The counter shows whether the store was asked for one at all.
  std::shared_ptr<ClientItemDatabase> openDatabase() override {
    ++databaseReads;
    return nullptr;
  }
  // Keeps each call as a list of its own, so a test can check how the ids were grouped and in
  // which order they came. The empty answer says that nothing was fetched.
  std::vector<Uuid> fetchItems(const std::vector<Uuid>& ids) override {
    fetched.push_back(ids);
    return {};
  }
  int databaseReads = 0;
  std::vector<std::vector<Uuid>> fetched;
};

TEST(ItemsOfInterestTest, AnEmptyListReadsAndWritesNothingAndWithoutADatabaseAllIsFetched) {
  testing_support::TestRoot root;
  // At the debug level even the least important lines are let through, which gives the check for
  // an empty log its full weight.
  platform::LogSystem::setMinimumLevel("com.velmora.zv.core", platform::LogLevel::Debug);
  testing_support::LogCapture log;
  CountingStore store;
  ItemsOfInterest items(store, platform::Logger("com.velmora.zv.core", "clientitemmanager"));
  items.updateItemsOfInterest({});
  EXPECT_EQ(store.databaseReads, 0);
  EXPECT_TRUE(store.fetched.empty());
  EXPECT_TRUE(log->lines().empty());

  // The ids are given as 2, 1 and must be fetched and logged in that order, not sorted.
  items.updateItemsOfInterest({{policyId(1), {itemId(2), itemId(1)}}});
  EXPECT_EQ(store.fetched, (std::vector<std::vector<Uuid>>{{itemId(2), itemId(1)}}));
  EXPECT_TRUE(log->contains("Registered items of interest with ids: [" + itemId(2).uuidString() +
                            ", " + itemId(1).uuidString() + "]"));
}

// An item that names more than an item may is refused whole, with a line naming it; the items
// beside it are followed as ever, and one at the bound is followed whole.
TEST(ItemsOfInterestTest, AnItemNamingTooManyOthersIsRefusedWhole) {
  testing_support::LogCapture log;
  CountingStore store;
  ItemsOfInterest items(store, platform::Logger("com.velmora.zv.core", "clientitemmanager"));
  // Gives consecutive ids, so idsFrom(1, 3) holds items 1, 2 and 3. The two lists below differ by
  // a single id, which puts one exactly at the bound and the other just beyond it.
  const auto idsFrom = [](std::size_t first, std::size_t count) {
    std::vector<Uuid> ids;
    for (std::size_t index = first; index < first + count; ++index)
      ids.push_back(itemId(static_cast<int>(index)));
    return ids;
  };
  const auto atBound = idsFrom(1, ItemsOfInterest::kMaximumReferences);
  const auto overBound = idsFrom(1, ItemsOfInterest::kMaximumReferences + 1);
  items.updateItemsOfInterest({{policyId(1), overBound}, {policyId(2), {itemId(7)}}});
  EXPECT_TRUE(log->contains("Refused client item " + policyId(1).uuidString() + ": it names " +
                            std::to_string(overBound.size()) + " other client items, more than " +
                            std::to_string(ItemsOfInterest::kMaximumReferences) + "."));
  // One call with the single id of the second policy: nothing of the refused list is fetched, not
  // even the part that would have been within the bound.
  EXPECT_EQ(store.fetched, (std::vector<std::vector<Uuid>>{{itemId(7)}}));

  store.fetched.clear();
  items.updateItemsOfInterest({{policyId(3), atBound}});
  ASSERT_EQ(store.fetched.size(), 1u);
  EXPECT_EQ(store.fetched.front(), atBound);
}

// A stored policy whose XML no longer makes a contract has its signature checked again: a copy
// damaged on this machine loses its hash, so that the synchronisation that follows at once
// fetches the server's copy; a copy the server signed as it is stays, hash and all.
TEST_F(PolicyCycleTest, AStoredPolicyThatNoLongerReadsIsFetchedAgainOnlyWhenDamagedHere) {
  const auto damagedHere = policyId(1);
  const auto sentSo = policyId(2);
  servePolicy(damagedHere, configurationPolicy(damagedHere, 1, 10, 0),
              Kind::ApplicationControlConfigPolicy);
  // The contract name is unknown but the copy is signed as it is, so it cannot be read and yet is
  // not damaged. Fetching it again would bring the same text each time.
  servePolicy(sentSo, clientItemWithId("NoSuchContract", sentSo.uuidString(), ""),
              Kind::ApplicationControlPolicy);
  ASSERT_TRUE(synchroniseAndProcess());
  const auto served = stored(damagedHere);
  ASSERT_TRUE(served && served->xml && served->clientHash);
  const auto unreadable = stored(sentSo);
  ASSERT_TRUE(unreadable && unreadable->clientHash);

  {
    auto database = SqliteDatabase::open(manager->clientItemDatabase()->databaseFile(),
                                         SqliteDatabase::Mode::readWrite, std::chrono::seconds(5));
    ASSERT_TRUE(database);
    // Changes one letter of the contract name inside the stored XML. The copy then neither reads
    // nor matches its signature, while the stored hash still equals the server's, so comparing
    // digests alone would not find the damage.
    ASSERT_TRUE((*database)->run(
        "UPDATE ClientItem SET Xml = replace(Xml, 'ConfigPolicyContract', 'ConfigPolicyContrZct') "
        "WHERE Guid = ?",
        {damagedHere.lowercaseString()}));
  }
  testing_support::LogCapture log;
  ASSERT_TRUE(manager->processApplicablePolicies());
  EXPECT_TRUE(log->contains("The stored copy of client item " + damagedHere.uuidString() +
                            " no longer carries the server's signature"));
  EXPECT_FALSE(log->contains("The stored copy of client item " + sentSo.uuidString()));
  // The repair runs after the cycle has returned, on the manager's own thread, so the row is
  // polled for up to 500 times 20 ms, about ten seconds. Running out of tries is not a failure
  // here; the comparisons below decide.
  for (int wait = 0; wait < 500 && stored(damagedHere)->xml != served->xml; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto fetched = stored(damagedHere);
  EXPECT_EQ(fetched->xml, served->xml);
  EXPECT_EQ(fetched->clientHash, served->clientHash);
  // The row keeps its hash, so the next comparison of digests sees it as up to date and does not
  // ask for it.
  EXPECT_EQ(stored(sentSo)->clientHash, unreadable->clientHash);
}

// Every stored item is looked at, not only the policies the cycle reads: a damaged filter or
// action that an enabled policy names is fetched again too. While the server cannot be reached
// the lines say no more than that they will be; the next fetch that reaches it asks for them,
// though their digests did not change, and the policy stays enabled through its repair.
TEST_F(PolicyCycleTest, DamagedItemsOfEveryKindAreFetchedAgainAtTheNextFetchThatReachesTheServer) {
  const auto policy = policyId(1);
  const auto filter = itemId(1);
  const auto action = itemId(2);
  serveItem(filter, fileSpecification(filter, {}), ClientItemType::fileFilter());
  serveItem(action, message(action, AdvancedMessageType::justification),
            ClientItemType::applicationAction());
  servePolicy(policy, applicationControlPolicy(policy, {.positive = {filter}, .actions = {action}}),
              Kind::ApplicationControlPolicy);
  ASSERT_TRUE(synchroniseAndProcess());
  // Keeps the good rows as they were, to compare text, hash and enabled flag with after the
  // repair.
  std::map<Uuid, ClientItem> served;
  for (const auto& id : {policy, filter, action}) {
    const auto item = stored(id);
    ASSERT_TRUE(item && item->xml && item->clientHash) << id.uuidString();
    served.emplace(id, *item);
  }
  ASSERT_TRUE(served.at(policy).enabled);
  {
    auto database = SqliteDatabase::open(manager->clientItemDatabase()->databaseFile(),
                                         SqliteDatabase::Mode::readWrite, std::chrono::seconds(5));
    ASSERT_TRUE(database);
    // Without a condition this damages every row at once: the policy, its filter and its action.
    // The hashes are left alone, so the digests still agree with the server's.
    ASSERT_TRUE(
        (*database)->run("UPDATE ClientItem SET Xml = replace(Xml, 'Contract', 'Contrzct')"));
  }

  // Points the agent away from the development server, so the damage is found but no good copy can
  // be fetched yet.
  configuration->updateBaseUrlOverride("https://127.0.0.1:9/Console");
  testing_support::LogCapture log;
  (void)manager->processApplicablePolicies();
  for (const auto& [id, item] : served) {
    SCOPED_TRACE(id.uuidString());
    EXPECT_TRUE(log->contains("The stored copy of client item " + id.uuidString() +
                              " no longer carries the server's signature: it was damaged on this "
                              "machine and will be fetched from the server again."));
    // The damaged text is still there: an item is not removed for being damaged while nothing is
    // at hand to replace it.
    EXPECT_NE(stored(id)->xml, item.xml);
  }
  EXPECT_FALSE(log->contains("was replaced by the server's"));
  EXPECT_EQ(manager->timerInterval(), ClientItemManager::kNoPoliciesInterval);
  // The enforcement family keeps the policy it has meanwhile.
  EXPECT_EQ(uuidsIn(savedSettings()["enabledPolicies"]), std::vector<Uuid>{policy});

  configuration->updateBaseUrlOverride(std::nullopt);
  // Cleared so that the last check speaks only of the repair: a repaired row must not be reported
  // as damaged again.
  log->clear();
  ASSERT_TRUE(manager->updateClientItems(std::nullopt));
  for (const auto& [id, item] : served) {
    SCOPED_TRACE(id.uuidString());
    const auto fetched = stored(id);
    EXPECT_EQ(fetched->xml, item.xml);
    EXPECT_EQ(fetched->clientHash, item.clientHash);
    // The flag must match the earlier row in each case; for the policy that means it is enabled
    // without a pass of the applicable policies.
    EXPECT_EQ(fetched->enabled, item.enabled);
    EXPECT_TRUE(log->contains("The damaged copy of client item " + id.uuidString() +
                              " was replaced by the server's."));
  }
  EXPECT_FALSE(log->contains("no longer carries the server's signature"));
}

// A row damaged while the store is open is looked at when the file changes, not at the next
// cycle a week away; with the server out of reach it waits, and the cycle that asks for it
// again comes a minute later.
TEST_F(PolicyCycleTest, ARowDamagedWhileTheStoreIsOpenIsLookedAtWhenItsFileChanges) {
  const auto policy = policyId(1);
  const auto filter = itemId(1);
  serveItem(filter, fileSpecification(filter, {}), ClientItemType::fileFilter());
  servePolicy(policy, applicationControlPolicy(policy, {.positive = {filter}}),
              Kind::ApplicationControlPolicy);
  ASSERT_TRUE(synchroniseAndProcess());
  const auto served = stored(filter);
  ASSERT_TRUE(served && served->xml);
  // The starting point has to be the week's interval. The short one seen later can then come only
  // from the change of the file, as no cycle is called in between.
  ASSERT_EQ(manager->timerInterval(), ClientItemManager::kPoliciesProcessedInterval);

  // The server is cut off and the log opened before the row is damaged, because the manager may
  // react as soon as the change is written.
  configuration->updateBaseUrlOverride("https://127.0.0.1:9/Console");
  testing_support::LogCapture log;
  {
    auto database = SqliteDatabase::open(manager->clientItemDatabase()->databaseFile(),
                                         SqliteDatabase::Mode::readWrite, std::chrono::seconds(5));
    ASSERT_TRUE(database);
    ASSERT_TRUE(
        (*database)->run("UPDATE ClientItem SET Xml = replace(Xml, "
                         "'FileSpecificationFilterContract', 'FileSpecificationFilterContzact')"));
  }
  // Nothing here calls the manager to look at the rows; its own watch on the file has to bring
  // about the change of interval, within fifteen seconds.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return manager->timerInterval() == ClientItemManager::kNoPoliciesInterval; },
      std::chrono::seconds(15)));
  EXPECT_TRUE(log->contains("The stored copy of client item " + filter.uuidString() +
                            " no longer carries the server's signature"));
  EXPECT_NE(stored(filter)->xml, served->xml);

  configuration->updateBaseUrlOverride(std::nullopt);
  // With the server in reach again, the cycle itself fetches the good copy; no separate
  // synchronisation is needed.
  ASSERT_TRUE(manager->processApplicablePolicies());
  EXPECT_EQ(stored(filter)->xml, served->xml);
  EXPECT_TRUE(log->contains("The damaged copy of client item " + filter.uuidString() +
                            " was replaced by the server's."));
}

// Another process's lock on the store is no damage: the cycle fails, and the next one comes
// after the short interval rather than a week later.
TEST_F(PolicyCycleTest, ACycleThatFindsTheStoreLockedRunsAgainSoon) {
  const auto config = policyId(1);
  servePolicy(config, configurationPolicy(config, 1, 10, 0), Kind::ApplicationControlConfigPolicy);
  ASSERT_TRUE(synchroniseAndProcess());
  ASSERT_EQ(manager->timerInterval(), ClientItemManager::kPoliciesProcessedInterval);
  // This connection stands in for another process. It has to stay open until the COMMIT below,
  // since closing it would end its transaction and free the lock.
  auto other = SqliteDatabase::open(manager->clientItemDatabase()->databaseFile(),
                                    SqliteDatabase::Mode::readWrite, std::chrono::seconds(5));
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->run("BEGIN EXCLUSIVE"));
  auto locked = manager->processApplicablePolicies();
  ASSERT_FALSE(locked);
  // The error says that the database was busy, which sets this failure apart from others. The rows
  // are all still there, and the same cycle succeeds as soon as the lock is gone.
  EXPECT_TRUE(locked.error().databaseBusy) << locked.error().description();
  EXPECT_EQ(manager->timerInterval(), ClientItemManager::kNoPoliciesInterval);
  ASSERT_TRUE((*other)->run("COMMIT"));
  EXPECT_TRUE(manager->processApplicablePolicies());
  EXPECT_EQ(manager->timerInterval(), ClientItemManager::kPoliciesProcessedInterval);
}

// A filter that an enabled policy names and whose fetch got no answer (the server failed) leaves
// the enforcement family without the policy's new version: the cycle that asks for it again
// comes a minute later, not a week later. Items the server answered for leave the week.
TEST_F(PolicyCycleTest, AnItemAPolicyNamesThatCouldNotBeFetchedIsAskedForAgainSoon) {
  const auto policy = policyId(1);
  const auto filter = itemId(1);
  serveItem(filter, fileSpecification(filter, {}), ClientItemType::fileFilter());
  servePolicy(policy, applicationControlPolicy(policy, {.positive = {filter}}),
              Kind::ApplicationControlPolicy);
  // The policy is fetched before the fault is set. Both fetches use the same path and the fault
  // works once, so set earlier it would have hit the policy instead of the filter.
  ASSERT_TRUE(manager->updateApplicablePolicies());
  server->injectFault("/Agent/v1/clientItems", {.status = 500, .times = 1});
  testing_support::LogCapture log;
  // A missing filter does not make the cycle fail; it shows in the log and in the short interval.
  ASSERT_TRUE(manager->processApplicablePolicies());
  EXPECT_FALSE(stored(filter));
  EXPECT_EQ(manager->timerInterval(), ClientItemManager::kNoPoliciesInterval);
  EXPECT_TRUE(log->contains("Client items [" + filter.uuidString() +
                            "] that the enabled policies name could not be fetched; the policy "
                            "cycle asks for them again in 60 s."));

  // The fault is used up, so this run gets the filter, and with nothing left to wait for the
  // interval goes back to a week.
  ASSERT_TRUE(manager->processApplicablePolicies());
  EXPECT_TRUE(stored(filter));
  EXPECT_EQ(manager->timerInterval(), ClientItemManager::kPoliciesProcessedInterval);
}

namespace {

// A stored policy whose new version names a filter not stored keeps its stored row, which any
// reader of the file builds, until the filter is stored; the new version then takes its place
// in one step. What the server never sends is named at each cycle, which comes a minute later.
class HeldVersionTest : public PolicyCycleTest {
 protected:
  // The filters the policy's row names, as another process reads the row from the file.
  std::vector<Uuid> namedInFile() {
    // Opens the file anew on each call, so the answer is what has been committed and not what the
    // manager holds in memory. It is read-only and cannot disturb the store it looks at.
    auto database = SqliteDatabase::open(manager->clientItemDatabase()->databaseFile(),
                                         SqliteDatabase::Mode::readOnly, std::chrono::seconds(10));
    EXPECT_TRUE(database);
    if (!database) return {};
    auto statement =
        (*database)->prepare("SELECT Xml FROM ClientItem WHERE Guid = ?", {kPolicy.uuidString()});
    EXPECT_TRUE(statement && statement->step().value_or(false));
    if (!statement) return {};
    const auto policy = contract<ApplicationControlPolicyContract>(statement->text(0).value_or(""));
    // A row that makes no contract of this kind gives an empty list, which differs from every list
    // the tests expect.
    return policy ? policy->positiveFilterIds() : std::vector<Uuid>{};
  }
  std::string policyNaming(const std::vector<Uuid>& filters) {
    return applicationControlPolicy(kPolicy, {.positive = filters});
  }
  void serveFilter(const Uuid& id) {
    serveItem(id, fileSpecification(id, {}), ClientItemType::fileFilter());
  }
  // Naming other filters under the same policy id makes a new version of the policy. Whether the
  // filters are served is a separate matter, left to serveFilter().
  void serveNaming(const std::vector<Uuid>& filters) {
    servePolicy(kPolicy, policyNaming(filters), Kind::ApplicationControlPolicy);
  }
  const Uuid kPolicy = policyId(1);
};

TEST_F(HeldVersionTest, ANewVersionWaitingForAnItemLeavesTheStoredRowUntilItIsStored) {
  const auto first = itemId(1);
  serveFilter(first);
  serveNaming({first});
  ASSERT_TRUE(synchroniseAndProcess());
  ASSERT_TRUE(stored(first));
  const std::vector<Uuid> inForce{first};
  ASSERT_EQ(namedInFile(), inForce);

  struct Case {
    const char* name;
    // Prepares how the server treats the new filter: in the first case it is served but the
    // request naming it fails once, in the second it is not served at all. The line tells the two
    // apart, could not be fetched against not found.
    std::function<void(const Uuid& filter)> serve;  // the new filter's answers
    std::string line;                               // the line of each cycle that waits
  };
  const std::vector<Case> cases{
      {"answered with a 500 once",
       [&](const Uuid& filter) {
         serveFilter(filter);
         // The fault is tied to a body that contains the filter's id, so the request for the
         // policy passes and only the one for the filter fails.
         server->injectFault("/Agent/v1/clientItems",
                             {.times = 1, .bodyContains = filter.uuidString()});
       },
       "] that the enabled policies name could not be fetched; the policy cycle asks for them "
       "again in 60 s."},
      {"left out of the answer until served", [](const Uuid&) {},
       "] that the enabled policies name were not found on the server; the versions in force "
       "stay, and the policy cycle asks for them again in 60 s."},
  };
  int n = 1;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case gets a filter of its own, itemId(2) and then itemId(3). One stored by the case
    // before would let the new version go in at once.
    const auto filter = itemId(++n);
    test.serve(filter);
    serveNaming({first, filter});
    testing_support::LogCapture log;
    // The registration's reconciliation fetches the changed policy; the cycle its filter.
    ASSERT_TRUE(manager->updateApplicablePolicies());
    // The new version has been fetched but must not show in the file yet: whoever reads the row
    // now would get a policy naming a filter that is not there.
    EXPECT_EQ(namedInFile(), inForce);
    EXPECT_TRUE(log->contains("The new version of client item " + kPolicy.uuidString() +
                              " names client items [" + filter.uuidString() + "]"));
    ASSERT_TRUE(manager->processApplicablePolicies());
    EXPECT_EQ(namedInFile(), inForce);
    EXPECT_TRUE(log->contains("Client items [" + filter.uuidString() + test.line));
    EXPECT_EQ(manager->timerInterval(), ClientItemManager::kNoPoliciesInterval);

    // For the second case this is the first time the filter is served; for the first case it
    // changes nothing, as the single fault is already used up. Either way the next cycle gets the
    // filter and puts the new version in place.
    serveFilter(filter);
    ASSERT_TRUE(manager->processApplicablePolicies());
    EXPECT_EQ(namedInFile(), (std::vector<Uuid>{first, filter}));
    // Putting the new version in place replaces the row, and the enabled flag has to survive that.
    EXPECT_TRUE(stored(kPolicy)->enabled);
    EXPECT_EQ(manager->timerInterval(), ClientItemManager::kPoliciesProcessedInterval);
    // Back at the first version for the next case.
    serveNaming({first});
    // The first version names only a filter that is already stored, so this pass puts it in place
    // at once, without a cycle.
    ASSERT_TRUE(manager->updateApplicablePolicies());
    ASSERT_EQ(namedInFile(), inForce);
  }
}

// Two changes back to back: the second, arriving while the first waits, replaces it beside the
// stored row, so the version in force goes from the first to the third, never to the second.
// A version the server no longer sends is dropped when it goes back to the stored one.
TEST_F(HeldVersionTest, ALaterVersionReplacesTheHeldOneAndAReturnToTheStoredOneDropsIt) {
  const auto first = itemId(1);
  const auto never = itemId(2);
  const auto third = itemId(3);
  serveFilter(first);
  serveNaming({first});
  ASSERT_TRUE(synchroniseAndProcess());
  const std::vector<Uuid> inForce{first};

  // The filter the second version names is left out of every answer.
  serveNaming({first, never});
  ASSERT_TRUE(manager->updateApplicablePolicies());
  serveFilter(third);
  serveNaming({first, third});
  // Now the third version waits. Its filter is on the server but not yet stored, so the row in the
  // file is still the first version until the cycle fetches it.
  ASSERT_TRUE(manager->updateApplicablePolicies());
  EXPECT_EQ(namedInFile(), inForce);
  ASSERT_TRUE(manager->processApplicablePolicies());
  // The version naming the filter that never came is gone; had it been kept as well, its missing
  // filter would go on being asked for.
  EXPECT_EQ(namedInFile(), (std::vector<Uuid>{first, third}));

  serveNaming({first, never});
  ASSERT_TRUE(manager->updateApplicablePolicies());
  ASSERT_TRUE(manager->processApplicablePolicies());
  // The held version still waits for its filter, so the row stays at the third version after a
  // full cycle.
  EXPECT_EQ(namedInFile(), (std::vector<Uuid>{first, third}));
  serveNaming({first, third});
  // The server is back at the version that is stored, so its digest matches the row and there is
  // nothing to fetch. The held version has to be dropped all the same.
  ASSERT_TRUE(manager->updateApplicablePolicies());
  // Were the second version still held, its filter, served now, would put it in place.
  serveFilter(never);
  ASSERT_TRUE(manager->processApplicablePolicies());
  EXPECT_EQ(namedInFile(), (std::vector<Uuid>{first, third}));
  // The week's interval shows that no held version is left asking for its filter.
  EXPECT_EQ(manager->timerInterval(), ClientItemManager::kPoliciesProcessedInterval);
}

// A policy new to the agent is stored at once and waits for its filter as before; a store
// opened again with a version held beside a row says so in one line and runs the cycle at once,
// which puts it in place.
TEST_F(HeldVersionTest, ANewPolicyIsStoredAtOnceAndAStartWithAHeldVersionRunsTheCycleAtOnce) {
  const auto first = itemId(1);
  const auto second = itemId(2);
  serveFilter(first);
  // The fault makes the fetch of the filter fail once in the first cycle, so the policy is stored
  // while the filter it names is missing.
  server->injectFault("/Agent/v1/clientItems", {.times = 1, .bodyContains = first.uuidString()});
  serveNaming({first});
  ASSERT_TRUE(synchroniseAndProcess());
  // There is no older version to keep in this case, so the new row goes in although its filter is
  // not stored yet.
  EXPECT_EQ(namedInFile(), (std::vector<Uuid>{first}));
  EXPECT_FALSE(stored(first));
  ASSERT_TRUE(manager->processApplicablePolicies());
  ASSERT_TRUE(stored(first));

  serveFilter(second);
  server->injectFault("/Agent/v1/clientItems", {.times = 1, .bodyContains = second.uuidString()});
  serveNaming({first, second});
  // The same failure for a policy that has a row: the new version is kept beside it and the file
  // still shows the old one. This is the state the restart below finds.
  ASSERT_TRUE(synchroniseAndProcess());
  EXPECT_EQ(namedInFile(), (std::vector<Uuid>{first}));

  testing_support::LogCapture log;
  // A new manager on the same folder stands for a restart. The held version must come from the
  // database, since nothing in memory is passed on.
  manager = makeManager();
  manager->start();
  EXPECT_TRUE(log->contains("Client item " + kPolicy.uuidString() +
                            " keeps the version stored before across this start: its new version "
                            "waits for client items [" +
                            second.uuidString() + "] it names."));
  // No cycle is called here: start() has to bring one about by itself. The fault is used up, so
  // that cycle gets the filter and puts the version in place.
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        return namedInFile() == std::vector<Uuid>{first, second};
      },
      std::chrono::seconds(20)));
}

}  // namespace
