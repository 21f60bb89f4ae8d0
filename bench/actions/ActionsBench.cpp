// What a policy's action adds to a launch decision. One 20 MB executable is launched through the
// scripted event source, the launch manager and the execution controller, under three policies
// that differ only in their action: none (the baseline), a deny, and a deny message (its window
// queued to a recording user application, its stored event filled and its text made). The file
// lies in three folders as three names of the one file, so each mode reads the same data; every
// launch has a pid of its own, so its process and file records are made afresh. The modes take
// turns round by round; reported are min and median per launch, and each ratio to the baseline.
//   build/bench/actions/actions_bench [rounds] [launches per round]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/app/testing/InProcessApplication.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "platform/endpointsecurity/scripted/ScriptedClient.h"
#include "platform/root/SystemRoot.h"
#include "testing/fakeuserapp/NotifierEndpoint.h"
#include "testing/fakeuserapp/RecordingNotifier.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/ContractXml.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using bench::Series;

constexpr const char* kDatabase = "/Library/Application Support/Velmora/Agent/ClientItems/b.db";
constexpr std::uint64_t kFileSize = 20ull << 20;

struct Mode {
  std::string name;
  std::string actionXml;  // empty: the policy has no action
  std::string actionClientGuid;
  fs::path program;
  Series perLaunch;  // microseconds
};

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "actions_bench",
      "What a policy's action adds to a launch decision: launches under no action, a deny and a "
      "deny message, each against the first.",
      {{"rounds", "rounds of the three modes", 7}, {"launches", "launches per round", 10}});
  const int rounds = static_cast<int>(arguments.numbers[0]);
  const int launches = static_cast<int>(arguments.numbers[1]);
  testing_support::TempDir root;
  platform::SystemRoot::setRootForTesting(root.path());

  std::vector<Mode> modes{
      {"no action", "", "", {}, {}},
      {"deny",
       testing_support::contractXml("DenyExecuteContract", "ACT-DENY", ""),
       "db820bd7-1497-4265-b6bc-26d5e3f3a723",
       {},
       {}},
      {"deny message",
       testing_support::contractXml(
           "DisplayAdvancedMessageContract", "ACT-MESSAGE",
           "<Message>{{file-name}} in {{file-path}} by {{publisher-info}} is blocked for "
           "{{user-name}} on {{computer-name}}.</Message><Title>Blocked</Title>"
           "<MessageType>0</MessageType>"),
       "cbe8724c-3eda-418b-9c5b-82070e374651",
       {},
       {}},
  };

  // The one executable, a name of it in each mode's folder.
  const auto original = root.path() / "opt/original/tool";
  fs::create_directories(original.parent_path());
  {
    std::ofstream out(original, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < kFileSize >> 20; ++i) {
      block[0] = static_cast<char>(i);
      block[1] = static_cast<char>(i >> 8);
      out << block;
    }
  }
  ::chmod(original.c_str(), 0755);

  std::vector<testing_support::ClientItemFixtureDatabase::Item> items;
  std::vector<std::string> policyIds;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    auto& mode = modes[i];
    const auto folder = root.path() / ("opt/mode" + std::to_string(i));
    fs::create_directories(folder);
    mode.program = folder / "tool";
    fs::create_hard_link(original, mode.program);
    const auto filterId = "FILTER-" + std::to_string(i);
    const auto policyId = "POLICY-" + std::to_string(i);
    items.push_back({filterId, "2936aa58-0006-4950-b615-89dfbc38c1a2", "",
                     testing_support::contractXml("FileSpecificationFilterContract", filterId,
                                                  "<FilePath>" + folder.string() + "</FilePath>")});
    std::string actions;
    if (!mode.actionXml.empty()) {
      const auto actionId = i == 1 ? "ACT-DENY" : "ACT-MESSAGE";
      items.push_back({actionId, mode.actionClientGuid, "", mode.actionXml});
      actions = std::string("<ApplicationActionIds><a:guid>") + actionId +
                "</a:guid></ApplicationActionIds>";
    }
    items.push_back(
        {policyId, "d1ac38e2-3758-4aa0-a886-f306a8e0a993", "3b307399-b6ee-4605-9c2c-00e107293ac7",
         testing_support::contractXml("ApplicationControlPolicyContract", policyId,
                                      "<Priority>" + std::to_string(i) +
                                          "</Priority><PositiveFileFilterIds><a:guid>" + filterId +
                                          "</a:guid></PositiveFileFilterIds>" + actions +
                                          "<AppliesToAllProcesses>true</AppliesToAllProcesses>")});
    policyIds.push_back(policyId);
  }
  const auto database = platform::SystemRoot::resolve(kDatabase);
  fs::create_directories(database.parent_path());
  testing_support::ClientItemFixtureDatabase(database).add(items);
  const auto configuration =
      platform::SystemRoot::resolve(std::string(qel::QELDefaultAgentConfigurationPath));
  fs::create_directories(configuration.parent_path());
  std::ofstream(configuration) << nlohmann::json{
      {"agentId", "A0000000-0000-4000-8000-000000000001"},
      {"clientItemsDatabasePath", kDatabase},
      {"enabledPolicies", policyIds}}.dump();
  qel::QELCurrentConfig config(qel::QELCurrentConfig::Options{std::chrono::milliseconds(60000),
                                                              std::chrono::milliseconds(1)});
  qel::QELConfigurator configurator(std::string(qel::QELDefaultAgentConfigurationPath), config);
  if (!configurator.reloadConfigData() ||
      config.snapshot()->sortedApplicablePolicies.size() != modes.size()) {
    std::fprintf(stderr, "the policies did not load\n");
    return 1;
  }

  // The launch path as qeld runs it, every task run in place: a delivery returns with its
  // answer.
  const auto events =
      qel::QELEventController::create(qel::QELEventController::defaultDatabasePath());
  if (!events) return 1;
  platform::es::ScriptedClient* client = nullptr;
  const auto inPlace = [](std::function<void()> task) { task(); };
  const auto application = qel_testing::InProcessApplication::start(
      [&](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto made = std::make_unique<platform::es::ScriptedClient>(
            std::move(handler), platform::es::ClientOptions{},
            std::make_shared<platform::es::SteadyClock>());
        client = made.get();
        return made;
      },
      qel::QELExecutionController::Options{&config, events.get()},
      {.authDispatch = inPlace, .notifyDispatch = inPlace});
  if (!application) return 1;

  // The user application's side: a recording notifier behind the service's own queue.
  auto notifier = std::make_shared<testing_support::RecordingNotifier>();
  testing_support::NotifierEndpoint endpoint(notifier);
  auto connection = qel::QELXPCConnection::initClient(endpoint.endpoint());
  connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
  connection->resume();
  (*application)->helperNotificationQueue()->setNotifierConnection(connection);
  if (!client) return 1;

  struct stat info {};
  ::stat(original.c_str(), &info);
  int pid = 1'000'000;
  const auto launch = [&](const Mode& mode) {
    std::istringstream line(nlohmann::json{
        {"type", "AUTH_EXEC"},
        {"pid", ++pid},
        {"ppid", 1},
        {"path", mode.program.string()},
        {"arguments", {"tool"}},
        {"euid", 0},
        {"egid", 0},
        {"device", info.st_dev},
        {"inode", info.st_ino}}.dump());
    const auto before = client->answers().size();
    if (!client->deliverScript(line) || client->answers().size() != before + 1) {
      std::fprintf(stderr, "the launch of %s was not answered in place\n", mode.name.c_str());
      std::exit(1);
    }
    return client->answers().back().answer.allow;
  };
  // Each mode answers as its action says.
  if (!launch(modes[0]) || launch(modes[1]) || launch(modes[2])) {
    std::fprintf(stderr, "a mode did not answer as its action says\n");
    return 1;
  }

  for (int round = 0; round < rounds; ++round) {
    // The order turns each round, so that no mode always follows the same one.
    for (std::size_t k = 0; k < modes.size(); ++k) {
      auto& mode = modes[(k + static_cast<std::size_t>(round)) % modes.size()];
      const auto seconds = bench::secondsOf([&] {
        for (int i = 0; i < launches; ++i) launch(mode);
      });
      mode.perLaunch.add(seconds * 1e6 / launches);
    }
  }
  notifier->waitForCalls(static_cast<std::size_t>(rounds * launches + 1));

  std::printf("mode            per launch (microseconds)  min      median\n");
  for (const auto& mode : modes)
    std::printf("%-14s %28.0f %11.0f\n", mode.name.c_str(), mode.perLaunch.min(),
                mode.perLaunch.median());
  const auto ratio = [&](const Mode& a, const Mode& b) {
    std::printf("%s / %s: min %.3f, median %.3f\n", a.name.c_str(), b.name.c_str(),
                a.perLaunch.min() / b.perLaunch.min(), a.perLaunch.median() / b.perLaunch.median());
  };
  ratio(modes[1], modes[0]);
  ratio(modes[2], modes[0]);
  ratio(modes[2], modes[1]);
  std::printf("windows shown: %zu\n", notifier->advancedMessages().size());
  return 0;
}
