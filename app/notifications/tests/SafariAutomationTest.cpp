// Switching Safari's extensions off through a stand-in script runner: a shell script that
// keeps what it was given and answers as the test case says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "app/notifications/SafariAutomation.h"
#include "app/notifications/SafariScript.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace trelvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a runner that never ran shows up as a
// failed comparison.
std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SafariAutomationTest : public ::testing::Test {
 protected:
  // A runner that keeps its arguments and standard input, then runs `answer` (shell).
  fs::path runner(const std::string& answer) {
    const auto file = dir.path() / "runner";
    // The arguments are appended and the script is overwritten, so "args" gains one line per run
    // while "script" holds only the latest input. `cat` reads standard input to its end before the
    // answer's lines run.
    testing_support::writeFile(file, "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "args").string() +
                                         "'\ncat > '" + (dir.path() / "script").string() + "'\n" +
                                         answer + "\n");
    ::chmod(file.c_str(), 0755);
    return file;
  }
  // Runs the names through the queue and waits for the reply.
  static std::optional<bool> disable(SafariAutomation& automation,
                                     const std::vector<std::string>& names) {
    // The promise is shared with the callback, so a reply that comes after the wait below has
    // given up still has somewhere to go.
    auto replied = std::make_shared<std::promise<bool>>();
    auto future = replied->get_future();
    automation.disableExtensionsNamed(names, [replied](bool again) { replied->set_value(again); });
    // No reply within 30 seconds gives nullopt, which equals neither true nor false, so the
    // caller's comparison fails instead of the test hanging.
    if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  testing_support::TempDir dir{"zvsafari"};
  testing_support::LogCapture log;
};

// Quotes and backslashes each gain a backslash: the two characters \" become the four characters
// \\\" between the outer quotes. An empty name still yields a pair of quotes, so it keeps its
// place in the list.
TEST(SafariScriptTest, NamesAreEscapedAndQuotedSoTheyMatchLiterally) {
  struct Case {
    std::vector<std::string> names;
    std::string list;
  } cases[] = {
      {{"AdBlock"}, R"("AdBlock")"},
      {{"Say \"hi\"", "C:\\dir\\", "plain"}, R"("Say \"hi\"", "C:\\dir\\", "plain")"},
      {{"\\\""}, R"("\\\"")"},
      {{""}, R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(safariTargetList(c.names), c.list);
    // The needle runs on to the closing brace and the newline, so the list must be the whole value
    // of the statement.
    EXPECT_NE(safariDisableScript(c.list).find("set targetNames to {" + c.list + "}\n"),
              std::string::npos);
  }
}

TEST(SafariScriptTest, OnlyTheNotReadyAnswersAskForAnotherRun) {
  const struct {
    const char* answer;
    bool retry;
  } cases[] = {
      {"Safari not ready; retry", true},
      {"Safari Settings did not open; retry", true},
      {"Safari not running; skipped", false},
      {"Disabled: [A] AlreadyOff: [] Present: [A, B]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safariAnswerAsksForRetry(c.answer), c.retry) << c.answer;
  // The script answers each of them itself, and opens the settings through its menu item.
  const auto script = safariDisableScript("\"A\"");
  // The summary is put together while the script runs, so it has no literal to look for and its
  // bracket excludes it. The other three must stand in the script word for word, which ties the
  // texts the retry check knows to the texts the script returns.
  for (const auto& c : cases) {
    if (std::string_view(c.answer).find('[') == std::string_view::npos) {
      EXPECT_NE(script.find(std::string("return \"") + c.answer + "\""), std::string::npos);
    }
  }
  // The escaped bytes are the UTF-8 form of the single ellipsis character; three full stops in the
  // script would fail this check.
  EXPECT_NE(script.find("click menu item \"Settings\xE2\x80\xA6\" of menu 1 of menu bar item "
                        "\"Safari\" of menu bar 1"),
            std::string::npos);
}

// A run that exits with 0 is judged by its trimmed answer, and any other exit asks for another
// run. The failure message takes standard error, or standard output when standard error is empty.
// In the "64 KiB" case 70000 bytes exceed the limit of 65536, so the run counts as failed although
// it exits with 0.
TEST_F(SafariAutomationTest, TheRunnerReadsTheScriptFromStandardInputAndItsAnswerDecides) {
  const struct {
    const char* name;
    std::string answer;  // the runner's shell lines after it read the script
    bool tryAgain;
    std::string logged;
  } cases[] = {
      {"not ready", "echo 'Safari not ready; retry'", true,
       "Safari extension sync: Safari not ready; retry"},
      {"settings", "printf '  Safari Settings did not open; retry\\n\\n'", true,
       "Safari extension sync: Safari Settings did not open; retry"},
      {"skipped", "echo 'Safari not running; skipped'", false,
       "Safari extension sync: Safari not running; skipped"},
      {"summary", "echo 'Disabled: [Say \"hi\"] AlreadyOff: [] Present: [Say \"hi\", B]'", false,
       "Safari extension sync: Disabled: [Say \"hi\"] AlreadyOff: [] Present: [Say \"hi\", B]"},
      {"exit 1", "echo 'not allowed to send keystrokes' >&2; exit 1", true,
       "Safari extension sync failed for 2 extension(s) (osascript exit 1): not allowed to send "
       "keystrokes"},
      {"exit 1 without errors", "echo 'half done'; exit 1", true,
       "Safari extension sync failed for 2 extension(s) (osascript exit 1): half done"},
      // An answer beyond the 64 KiB kept cannot be read to its end, whatever it ends in.
      {"64 KiB", "head -c 70000 /dev/zero | tr '\\0' x; echo ' retry'", true,
       "Safari extension sync failed for 2 extension(s) (osascript exit 0): its answer is longer "
       "than 65536 bytes"},
  };
  // Two names account for the "2 extension(s)" in the expected messages, and the quoted one
  // carries the escaping through to the script the runner receives.
  const std::vector<std::string> names = {"Say \"hi\"", "B"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner appends to this file, so lines from the case before would break the exact
    // comparison below.
    fs::remove(dir.path() / "args");
    // Without this, a message logged by an earlier case could satisfy the check of a later one.
    log->clear();
    SafariAutomation automation({runner(c.answer)});
    EXPECT_EQ(disable(automation, names), c.tryAgain);
    EXPECT_TRUE(log->contains(c.logged));
    // A single line shows that the runner was started once, even where the answer asks for another
    // run: the retry is reported to the caller and not made here. The lone dash tells osascript to
    // read its script from standard input.
    EXPECT_EQ(readAll(dir.path() / "args"), "-\n");
    EXPECT_EQ(readAll(dir.path() / "script"), safariDisableScript(safariTargetList(names)));
  }
}

TEST_F(SafariAutomationTest, ARunnerThatCannotRunOrDoesNotAnswerIsTriedAgain) {
  {
    // The path is never created, so the start itself fails. The expected message stops at the
    // colon because the reason after it comes from the system.
    SafariAutomation automation({dir.path() / "missing"});
    EXPECT_EQ(disable(automation, {"A"}), true);
    EXPECT_TRUE(log->contains("Safari extension sync: could not launch osascript for 1 "
                              "extension(s): "));
  }
  {
    SafariAutomation automation({runner("sleep 30"), 300ms});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(disable(automation, {"A"}), true);
    // The runner would sleep for 30 seconds and its limit is 300 ms. Ten seconds leaves room for a
    // slow machine and still proves that the run was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(log->contains("Safari extension sync failed for 1 extension(s)"));
  }
}

TEST_F(SafariAutomationTest, WithoutARunnerNothingStartsAndTheAnswerIsSafariNotRunning) {
  // With an empty runner path the automation gives the same text as the script's own skip, and no
  // retry is asked for.
  SafariAutomation automation({});
  EXPECT_EQ(disable(automation, {"A"}), false);
  EXPECT_TRUE(log->contains("Safari extension sync: Safari not running; skipped"));
}

TEST_F(SafariAutomationTest, NoNamesIsAnsweredAtOnceWithoutARun) {
  // This runner would ask for a retry and leave an "args" file, so the false reply and the absent
  // file both show that it was not started.
  SafariAutomation automation({runner("echo 'Safari not ready; retry'")});
  EXPECT_EQ(disable(automation, {}), false);
  EXPECT_FALSE(fs::exists(dir.path() / "args"));
}

TEST_F(SafariAutomationTest, RunsFollowOneAnotherOnTheQueue) {
  const auto trace = dir.path() / "trace";
  SafariAutomation automation({runner("echo start >> '" + trace.string() +
                                      "'; sleep 0.2; echo end >> '" + trace.string() +
                                      "'; echo 'Safari not running; skipped'")});
  std::vector<std::future<bool>> replies;
  // All three runs are queued before any reply is awaited. Each takes at least 0.2 seconds between
  // its two trace lines, so overlapping runs would put two "start" lines together.
  for (int run = 0; run < 3; ++run) {
    // Every run needs a promise of its own, because a promise accepts only one value.
    auto replied = std::make_shared<std::promise<bool>>();
    replies.push_back(replied->get_future());
    automation.disableExtensionsNamed({"A"}, [replied](bool again) { replied->set_value(again); });
  }
  // The trace is complete once the last reply is in, since each runner writes "end" before it
  // answers.
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(reply.get());
  }
  EXPECT_EQ(readAll(trace), "start\nend\nstart\nend\nstart\nend\n");
}

}  // namespace
}  // namespace trelvan
