#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/ChildProcess.h"
#include "testing/support/TestRoot.h"

namespace agentctl_tests {

// What one run of the tool left: its standard output and error and its exit status (-1 when it
// did not exit).
struct ToolRun {
  std::string out;
  std::string err;
  int status = -1;
};

// The built zvagentctl installed in a temporary root's install folder as the package installs it
// (root's, set-group-id to the agent's group, folders 0755, so any user may run it and the core
// daemon's caller check admits it), with the real
// zvcored started in the root when a test asks, and its credential helper beside the tool.
class ControlToolFixture : public ::testing::Test {
 protected:
  static constexpr uid_t kNobody = 65534;
  static constexpr const char* kAgentDirectory = "/Library/Application Support/Velmora/Agent";

  void SetUp() override;

  std::filesystem::path tool() const;
  // As root, in the root, with no terminal.
  ToolRun run(const std::vector<std::string>& arguments) const;
  // As uid 65534 on a pseudo-terminal, typing each of `typed` after the terminal shows a
  // prompt; the terminal's text goes to `terminal` when given. Skips without root.
  ToolRun runAsNobody(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& typed = {},
                      std::string* terminal = nullptr) const;

  // The agent's configuration: registered with a server that does not answer, its client item
  // database at the logical path given.
  void writeConfiguration(const std::string& clientItemsDatabase) const;
  // Starts zvcored and waits until it serves; false (with a failure) when it does not.
  bool startDaemon();
  void stopDaemon();
  std::string daemonLog() const;
  // Settings in the root's timing file, as JSON members ("\"a\": 1").
  void writeTiming(const std::string& members) const;

  testing_support::TestRoot root;
  std::filesystem::path agentDirectory = root / kAgentDirectory;
  std::unique_ptr<testing_support::ChildProcess> daemon;
};

}  // namespace agentctl_tests
