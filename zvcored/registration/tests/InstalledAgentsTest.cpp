/*
 * Checks what InstalledAgents::scan finds, using program files laid out in temporary folders. The
 * first test scans with the default places under a test root, and the others pass a program folder
 * and a service path of their own. A scan has three outcomes: it fails, it succeeds with no agent
 * list, or it succeeds with a list. The tests therefore check the result first and its agents
 * second.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/InstalledAgentPrograms.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"
#include "zvcored/registration/InstalledAgents.h"

using testing_support::InstalledAgentPrograms;
using testing_support::InstalledProgram;
using zv::InstalledAgent;
using zv::InstalledAgents;

namespace {

// Sorted, so that comparisons don't depend on the order of the scan. An absent agent list counts
// as an empty one here, so a test that must tell the two apart looks at agents itself.
std::vector<std::string> names(const InstalledAgents& installed) {
  std::vector<std::string> result;
  for (const auto& agent : installed.agents.value_or(std::vector<InstalledAgent>{}))
    result.push_back(agent.agentName);
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace

TEST(InstalledAgentsTest, AnInstallationReportsEveryDaemonAndTheServiceLast) {
  testing_support::TestRoot root;
  InstalledAgentPrograms::install(root.path());
  const auto installed = InstalledAgents::scan();
  ASSERT_TRUE(installed);
  ASSERT_TRUE(installed->agents);
  EXPECT_EQ(installed->agents->back(),
            (InstalledAgent{"ApplicationControlAgent", "com.quarvent.qeld", "1.0.0"}));
  EXPECT_EQ(
      names(*installed),
      (std::vector<std::string>{"ApplicationControlAgent", "CoreAgent", "EventProcessorAgent",
                                "EventUploaderAgent", "FileInventoryAgent", "LocalSecurityAgent"}));
}

TEST(InstalledAgentsTest, WhatIsReportedAndWhatIsPassedOver) {
  testing_support::TempDir folder;
  testing_support::LogCapture log;
  const auto bin = folder.path() / "bin";
  // This program is reported as "CoreAgent" and not by its own name, while newd below keeps the
  // name its description gives.
  InstalledAgentPrograms::installProgram(bin, {"zvcored", "zvcored", "com.velmora.zvcored", "2.1"});
  InstalledAgentPrograms::installProgram(bin, {"newd", "newd", "com.velmora.newd", "0.1"});
  // Not ending in "d": never looked at, complete description or not.
  InstalledAgentPrograms::installProgram(bin, {"Trelvan", "Trelvan", "com.velmora.Trelvan", "1"});
  // No short version: left out without a word.
  InstalledAgentPrograms::installProgram(bin, {"partiald", "partiald", "com.velmora.partial", ""});
  std::ofstream(bin / "partiald-Info.plist")
      << R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleName</key>)"
      << R"(<string>partiald</string><key>CFBundleIdentifier</key><string>x</string></dict>)"
      << "</plist>";
  // No description at all: one error line.
  std::ofstream(bin / "bared") << "#!/bin/sh\n";

  const auto installed = InstalledAgents::scan(bin, folder.path() / "missing.systemextension");
  ASSERT_TRUE(installed);
  EXPECT_EQ(names(*installed), (std::vector<std::string>{"CoreAgent", "newd"}));
  for (const auto& agent : *installed->agents) {
    if (agent.agentName == "CoreAgent") {
      EXPECT_EQ(agent, (InstalledAgent{"CoreAgent", "com.velmora.zvcored", "2.1"}));
    }
  }
  // One line is for bared and one for the missing service, the two that have no description at
  // all. A line for partiald as well would make it three.
  EXPECT_EQ(log->count("Couldn't get info dictionary for"), 2u);
  EXPECT_TRUE(log->contains("Couldn't get info dictionary for " + (bin / "bared").string()));
  EXPECT_TRUE(log->contains("Couldn't get info dictionary for " +
                            (folder.path() / "missing.systemextension").string()));
}

// An existing folder without programs is a successful scan whose agents are absent, not an empty
// list. Only the missing program folder makes the scan fail, since the service path is missing in
// both calls.
TEST(InstalledAgentsTest, NothingFoundIsAbsentAndAMissingFolderFails) {
  testing_support::TempDir folder;
  const auto empty = InstalledAgents::scan(folder.path(), folder.path() / "none");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->agents);
  EXPECT_FALSE(InstalledAgents::scan(folder.path() / "absent", folder.path() / "none"));
}
