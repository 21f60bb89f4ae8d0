/*
 * Feeds the tracker launcher starts, launches and exits, and checks which System Settings process
 * each extension is recorded under. A start saves the requestor's pid under the service name; the
 * launch of that service then uses this context up and adds a record if the requestor is a tracked
 * System Settings process or a service already recorded for one. The start must therefore come
 * before the launch it explains. Other tests cover the chain back from a service, the reading of
 * pid text and launch records taken from bundles on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "enforcement/execution/QELSystemSettingsTracker.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "testing/support/TestRoot.h"

namespace {

using qel::QELSystemSettingsTracker;
using qel::QELXPCService;

// The tracker saves starts of these three extensions, whereas a launch of kSettings opens an entry
// under its own pid.
constexpr const char* kWifi = "com.apple.wifi-settings-extension";
constexpr const char* kNetwork = "com.apple.Network-Settings.extension";
constexpr const char* kVpn = "com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension";
constexpr const char* kSettings = "com.apple.systempreferences";

// One step of a scenario: a launcher start ("start", service, requestor text), a launch
// decision ("launch", bundle id, pid) or an exit ("exit", pid).
struct Step {
  // Decides which other fields count: a start uses the requestor text and leaves pid at 0, an exit
  // uses only pid.
  const char* kind;
  std::string name;
  std::string requestor;
  std::int32_t pid = 0;
};

Step start(std::string service, std::string requestor) {
  return {"start", std::move(service), std::move(requestor)};
}
Step launch(std::string bundle, std::int32_t pid) { return {"launch", std::move(bundle), "", pid}; }
// Inside this namespace the name hides the C library's exit, so exit(900) in a scenario builds a
// step and does not end the process.
Step exit(std::int32_t pid) { return {"exit", "", "", pid}; }

void run(QELSystemSettingsTracker& tracker, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    // Made a std::string so that the comparisons look at the text; comparing two const char* would
    // compare addresses. A kind that matches none of the three is skipped silently.
    const std::string kind = step.kind;
    if (kind == "start") tracker.saveServiceExecutionContext(step.name, step.requestor);
    if (kind == "launch")
      tracker.collectSystemSettingsLaunchInfo(step.name, step.pid, "/Applications/x");
    if (kind == "exit") tracker.clearSystemSettingsExecutionCachesForPid(step.pid);
  }
}

TEST(QELSystemSettingsTrackerTest, LaunchesAreRecordedUnderTheSettingsProcessThatAskedForThem) {
  using Map = QELSystemSettingsTracker::ExecutionMap;
  using Contexts = std::map<std::string, std::int32_t>;
  // The map goes from a System Settings pid to its services by their own pid, and contexts holds
  // the starts not yet used up. In the second case 901 was asked for by 900, which is itself
  // recorded under 812, so it joins the entry of 812 but keeps 900 as its requestor.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Map map;
    Contexts contexts;
  } const cases[] = {
      {"an extension asked for by System Settings; its context is used up",
       {launch(kSettings, 812), start(kWifi, "812"), launch(kWifi, 900)},
       {{812, {{900, QELXPCService(kWifi, 900, 812)}}}},
       {}},
      {"a service asked for by that extension joins the same entry",
       {launch(kSettings, 812), start(kWifi, "812"), launch(kWifi, 900), start(kVpn, " 900"),
        launch(kVpn, 901)},
       {{812, {{900, QELXPCService(kWifi, 900, 812)}, {901, QELXPCService(kVpn, 901, 900)}}}},
       {}},
      {"a requestor that is neither: the context goes, nothing is recorded",
       {launch(kSettings, 812), start(kWifi, "77"), launch(kWifi, 900)},
       {{812, {}}},
       {}},
      {"other services, and launches without a context, save nothing",
       {launch(kSettings, 812), start("com.apple.other-extension", "812"),
        launch("com.apple.other-extension", 903), launch(kNetwork, 904)},
       {{812, {}}},
       {}},
      {"the later of two starts before the launch decides",
       {launch(kSettings, 812), launch(kSettings, 813), start(kWifi, "812"), start(kWifi, "813"),
        launch(kWifi, 900)},
       {{812, {}}, {813, {{900, QELXPCService(kWifi, 900, 813)}}}},
       {}},
      {"a service's exit leaves its record",
       {launch(kSettings, 812), start(kWifi, "812"), launch(kWifi, 900), exit(900)},
       {{812, {{900, QELXPCService(kWifi, 900, 812)}}}},
       {}},
      {"System Settings' exit takes its entry and every saved context",
       {launch(kSettings, 812), launch(kSettings, 813), start(kWifi, "812"), launch(kWifi, 900),
        start(kNetwork, "813"), exit(812)},
       {{813, {}}},
       {}},
      {"the exit of an untracked pid leaves the contexts",
       {launch(kSettings, 812), start(kNetwork, "813"), exit(900)},
       {{812, {}}},
       {{kNetwork, 813}}},
      {"a second System Settings launch under the same pid starts again empty",
       {launch(kSettings, 812), start(kWifi, "812"), launch(kWifi, 900), launch(kSettings, 812)},
       {{812, {}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each case, so that no entry or context carries over.
    QELSystemSettingsTracker tracker;
    run(tracker, c.steps);
    EXPECT_EQ(tracker.systemSettingsExecutionMap(), c.map);
    EXPECT_EQ(tracker.serviceExecutionContexts(), c.contexts);
  }
}

TEST(QELSystemSettingsTrackerTest, ChainsLeadFromSystemSettingsToTheService) {
  QELSystemSettingsTracker tracker;
  run(tracker, {launch(kSettings, 812), start(kWifi, "812"), launch(kWifi, 900), start(kVpn, "900"),
                launch(kVpn, 901)});
  // Follows the requestors back from 901 to 900 and on to 812, where it ends. The result runs the
  // other way, with the service nearest to System Settings first, and leaves out System Settings
  // itself.
  const auto chain = tracker.serviceChainForPid(901);
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, (std::vector<QELXPCService>{QELXPCService(kWifi, 900, 812),
                                                QELXPCService(kVpn, 901, 900)}));
  EXPECT_EQ(chain->front().description(),
            "<QELXPCService name=com.apple.wifi-settings-extension pid=900 requestorPid=812>");
  // System Settings' own pid has no chain although it is tracked, and neither has an unknown pid.
  EXPECT_FALSE(tracker.serviceChainForPid(812));
  EXPECT_FALSE(tracker.serviceChainForPid(5));
}

TEST(QELSystemSettingsTrackerTest, RequestorPidsAreReadAsTheLauncherWritesThem) {
  // Leading blanks and one sign directly before the digits are accepted, and reading stops at the
  // first other character, so "12abc" gives 12. Text without a leading number gives 0, as "- 5"
  // does because of the gap after the sign. Values beyond 32 bits end at the nearest limit. The
  // lowest is written as -2147483647 - 1 because 2147483648 does not fit an int before it is
  // negated.
  const std::pair<std::string_view, std::int32_t> cases[] = {
      {"812", 812},
      {"  812", 812},
      {"\t+812", 812},
      {"-3", -3},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(QELSystemSettingsTracker::integerValue(text), value) << text;
}

TEST(QELSystemSettingsTrackerTest, LaunchRecordsOfBundlesFeedTheTracker) {
  testing_support::TestRoot root;
  const auto write = [](const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  // Lays out a minimal bundle, an executable and an Info.plist with the identifier, and makes the
  // process record from the executable's path alone, so the identifier has to be found through the
  // folders around it.
  const auto bundle = [&](const std::string& folder, const std::string& identifier) {
    const auto executable = root / (folder + "/Contents/MacOS/main");
    write(executable, "#!/bin/sh\n");
    write(root / (folder + "/Contents/Info.plist"),
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
          "<key>CFBundleIdentifier</key><string>" +
              identifier + "</string></dict></plist>");
    auto record = qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, ::getpid(),
                                                      executable.string());
    EXPECT_TRUE(record);
    return record;
  };
  auto settings = bundle("/System/Applications/System Settings.app", kSettings);
  auto wifi = bundle("/System/Library/ExtensionKit/Wi-Fi.appex", kWifi);
  const auto loose = root / "/usr/libexec/tool";
  write(loose, "#!/bin/sh\n");
  auto outside =
      qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, ::getpid(), loose.string());
  ASSERT_TRUE(settings && wifi && outside);
  // Both records were made with the same synthetic pid, so they get distinct ones here before the
  // tracker files them by pid.
  settings->pid = 812;
  wifi->pid = 900;

  QELSystemSettingsTracker tracker;
  // This executable lies in no bundle, so its launch must leave the map empty.
  tracker.collectSystemSettingsLaunchInfo(*outside);
  EXPECT_TRUE(tracker.systemSettingsExecutionMap().empty());
  tracker.collectSystemSettingsLaunchInfo(*settings);
  // Passes the requestor as a number, where the scenarios above pass the launcher's text.
  tracker.saveServiceExecutionContext(kWifi, 812);
  tracker.collectSystemSettingsLaunchInfo(*wifi);
  EXPECT_EQ(
      tracker.systemSettingsExecutionMap(),
      (QELSystemSettingsTracker::ExecutionMap{{812, {{900, QELXPCService(kWifi, 900, 812)}}}}));
}

}  // namespace
