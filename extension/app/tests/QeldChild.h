#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/ChildProcess.h"

namespace qeld_testing {

// qeld started as a child process in a temporary system root, the way every test of the
// running service starts it. Such a test never relies on a default that reaches the machine:
// the root always gets its own event-source file (the scripted source, or fanotify on a tmpfs
// the test mounted) and a "directory.json" whose account root is a fixture folder inside the
// test's root. A fault line in qeld's log (a service its code looks up that it never
// registered, among others) fails the test when the child goes.
class QeldChild {
 public:
  struct Settings {
    // Programs besides qeld that may call its control service.
    std::vector<std::string> trustedPrograms;
    std::string timing = R"({"eventSourceNotPermittedPause": 0.3, "watchdogInterval": 3600})";
    // The scripted source's script (a FIFO lets a test answer one launch before the next);
    // none: the scripted source without launches.
    std::optional<std::filesystem::path> script;
    // Fanotify on this mount (a tmpfs the test mounted) instead of the scripted source.
    std::optional<std::filesystem::path> fanotifyMount;
    // The contents of "/etc/velmora/log-levels" (none when empty).
    std::string logLevels;
    // The fixture accounts: etc/passwd, group, gshadow and shadow of the account folder.
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    std::string group = "root:x:0:\nsudo:x:27:\n";
    std::string gshadow = "root:*::\nsudo:*::\n";
    std::string shadow = "root:*:1::::::\n";
    // The account at the console for the whole run (the scripted source's "consoleUser");
    // none: the machine's login sessions.
    std::optional<std::string> consoleUser;
    // A command line in front of qeld's (setpriv to drop a capability).
    std::vector<std::string> prefix;
  };

  // Writes the settings files into the root (replacing earlier ones) and starts qeld; it
  // listens once start() returned true.
  QeldChild(std::filesystem::path root, Settings settings);
  // Stops qeld (SIGTERM) and fails the test for each fault line in its log.
  ~QeldChild();
  QeldChild(const QeldChild&) = delete;
  QeldChild& operator=(const QeldChild&) = delete;

  // Waits until the control service listens and launches are taken (after the first policy
  // load); false (with qeld's standard error noted) when that does not happen within the wait.
  // The waits are those of every expected outcome: two minutes, which a loaded machine needs.
  bool started(std::chrono::milliseconds wait = std::chrono::minutes(2));
  testing_support::ChildProcess& process() { return *process_; }
  std::vector<std::string> environment() const;
  std::filesystem::path accountFolder() const { return root_ / "accounts"; }
  std::filesystem::path logFile() const;
  std::string log() const;
  // Whether the log holds the text, once it does or the wait ended.
  bool logged(std::string_view text,
              std::chrono::milliseconds wait = std::chrono::minutes(2)) const;
  // Writes a launch of the program by the pid to the scripted source's FIFO; false when the
  // program cannot be read or the line not written.
  static bool sendScriptedLaunch(int script, const std::filesystem::path& program, int pid);
  // Its answer ("allowed", "denied") to that launch, once its log has one.
  std::optional<std::string> scriptedAnswerLogged(const std::filesystem::path& program,
                                                  int pid) const;
  // Sends the launch and waits for the answer; nothing when the log has none within the wait.
  std::optional<std::string> scriptedAnswer(
      int script, const std::filesystem::path& program, int pid,
      std::chrono::milliseconds wait = std::chrono::minutes(2)) const;
  // The log's lines of the fault level.
  std::vector<std::string> faultLines() const;
  std::filesystem::path controlSocket() const;

  // Writes a root-owned settings file "/etc/velmora/<name>" that others may read.
  static void writeSetting(const std::filesystem::path& root, const std::string& name,
                           const std::string& text);

 private:
  std::filesystem::path root_;
  std::unique_ptr<testing_support::ChildProcess> process_;
};

}  // namespace qeld_testing
