// A stand-in for the authorization plug-in: connects to the enforcement service's control
// service and makes the calls named on its standard input, one a line:
//   listen | candidate <path> | cli-installer <pid> | installer <pid> | right <name> <pid> |
//   moving-apps | sync
// It prints "connected" or "invalidated" first, then a line for each answer ("right 1",
// "installer 0 (null)", "cli-installer 16", "sync") and "notifier: <call>" for each notifier call
// it receives.
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "testing/fakeplugin/FakePluginClient.h"
#include "testing/support/ToolLines.h"

namespace {

using testing_support::say;

template <typename T>
std::string textOf(const std::expected<T, std::string>& answer, std::string (*text)(const T&)) {
  return answer ? text(*answer) : "error " + answer.error();
}

// One command line; false for an unknown command.
bool run(const std::vector<std::string>& command, testing_support::FakePluginClient& plugin) {
  using testing_support::FakePluginClient;
  const auto& name = command[0];
  const auto argument = [&](std::size_t index) {
    return index < command.size() ? command[index] : std::string();
  };
  const auto number = [&](std::size_t index) { return std::stoll(argument(index)); };
  if (name == "listen") {
    plugin.listen();
  } else if (name == "candidate") {
    plugin.evaluateAppCandidate(argument(1));
  } else if (name == "cli-installer") {
    say("cli-installer " +
        textOf<std::optional<std::int64_t>>(plugin.evaluateCommandlineInstallerPid(number(1)),
                                            [](const std::optional<std::int64_t>& response) {
                                              return response ? std::to_string(*response)
                                                              : std::string("(null)");
                                            }));
  } else if (name == "installer") {
    say("installer " + textOf<FakePluginClient::InstallerAnswer>(
                           plugin.evaluateInstallerPid(number(1)),
                           [](const FakePluginClient::InstallerAnswer& answer) {
                             return std::string(answer.allowed ? "1 " : "0 ") +
                                    answer.package.value_or("(null)");
                           }));
  } else if (name == "right") {
    say("right " +
        textOf<bool>(plugin.evaluateRight(argument(1), static_cast<std::int32_t>(number(2))),
                     [](const bool& managed) { return std::string(managed ? "1" : "0"); }));
  } else if (name == "moving-apps") {
    plugin.showNotificationForMovingMultipleApps();
  } else if (name == "sync") {
    say(plugin.sync() ? "sync" : "sync failed");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // A stand-in waits for its validation as long as a test waits for anything: on a loaded test
  // run the service's caller checks may take longer than the programs' own two seconds.
  qel::QELXPCConnection::validationTimeout = std::chrono::seconds(60);
  auto plugin = testing_support::FakePluginClient::connect();
  if (!plugin) {
    say("invalidated");
    return 1;
  }
  plugin->notifier().setObserver([](const std::string& call) { say("notifier: " + call); });
  say("connected");
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::vector<std::string> command;
    for (std::string word; in >> word;) command.push_back(word);
    if (command.empty()) continue;
    try {
      if (!run(command, *plugin)) say("unknown command " + command[0]);
    } catch (const std::exception&) {
      say("bad arguments for " + command[0]);
    }
  }
  return 0;
}
