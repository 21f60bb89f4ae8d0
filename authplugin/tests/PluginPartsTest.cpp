/*
 * Checks four parts of the plug-in one at a time, with no enforcement service running. Prompt
 * reading and client lookup are compared both by their result and by the exact log lines they
 * write, so a reworded, reordered or re-levelled message fails here. The answer store and the
 * client lookup work on real processes: this one, or children running sleep, whose pids, start
 * times and program paths come from the system. The mechanism's accessors run against an in-memory
 * engine whose hints the test reads and writes directly. Each test builds its own objects and
 * shares no state with the others.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authplugin/ClientIdentity.h"
#include "authplugin/EvaluationStore.h"
#include "authplugin/FinderPrompt.h"
#include "authplugin/QELAuthorizationMechanism.h"
#include "authplugin/tests/MapEngine.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace {

using authplugin::EvaluationStore;
using authplugin::FinderPrompt;

// The application found, and the lines that say how: which quoted string was taken, or why none.
TEST(FinderPromptTest, FindsTheCopiedApplicationInTheEnginesPromptAndSaysHow) {
  using Line = std::pair<platform::LogLevel, std::string>;
  constexpr auto debug = platform::LogLevel::Debug;
  // Lines that explain why no application was found are expected at this level, those that explain
  // a choice at Debug.
  constexpr auto notice = platform::LogLevel::Default;
  struct Case {
    std::string prompt;
    std::optional<std::string> expected;
    std::vector<Line> lines;  // after the prompt's own
  };
  const std::string none = "No target application could be identified: The \"prompt\" text ";
  // With two quoted strings the kind of quote decides: curly quotes give the second, Maps.app,
  // while straight quotes give the first, Finder. Three strings, or none, give no application. The
  // last prompt needs its explicit length of 12, since a plain literal would end at the zero byte
  // inside "Ma\0ps.app"; the reader drops that byte and returns Maps.app.
  const Case cases[] = {
      {"Finder wants to copy \"Maps.app\".", "Maps.app", {}},
      {"\u201CFinder\u201D wants to copy \u201CMaps.app\u201D.",
       "Maps.app",
       {{debug, "The \"prompt\" text contains two quoted strings: Finder, Maps.app"},
        {debug, "  Using the second string \"Maps.app\" as the target application."}}},
      {"\"Finder\" wants to copy \"Maps.app\".",
       "Finder",
       {{debug, "The \"prompt\" text contains two quoted strings: Finder, Maps.app"},
        {debug, "  Using the first string \"Finder\" as the target application."}}},
      {"Finder veut copier \u00AB Plans.app \u00BB.",
       "Plans.app",
       {{debug, "French quoted string detected: stripping extra spaces from \" Plans.app \""}}},
      {"\"a\" \"b\" \"c\".",
       std::nullopt,
       {{notice, none + "contains multiple quoted strings: a, b, c"}}},
      {"Finder wants to copy 3 items.",
       std::nullopt,
       {{notice, none + "contains no quoted strings."}}},
      {"\u201CFinder\u201D wants to copy \u201C\u00E9t\u00E9.app\u201D.",
       "\u00E9t\u00E9.app",
       {{debug, "The \"prompt\" text contains two quoted strings: Finder, \u00E9t\u00E9.app"},
        {debug, "  Using the second string \"\u00E9t\u00E9.app\" as the target application."}}},
      {std::string("\"Ma\0ps.app\".", 12), "Maps.app", {}},
  };
  const platform::Logger log("com.velmora.qel.authplugin", "authd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    // A fresh capture for each case keeps the lines of earlier prompts out of the comparison.
    testing_support::LogCapture captured;
    EXPECT_EQ(FinderPrompt::read(c.prompt, log).application, c.expected);
    std::vector<Line> lines;
    for (const auto& line : captured->lines()) lines.emplace_back(line.level, line.message);
    // Stops the test here when nothing was logged, because front() and begin() + 1 below need at
    // least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().first, debug);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(lines.front().second.rfind("Prompt string = \"", 0), 0u) << lines.front().second;
    EXPECT_EQ(std::vector<Line>(lines.begin() + 1, lines.end()), c.lines);
  }
}

// The word is matched in either case, and a number must come with it. A number too large for any
// built-in integer gives no count instead of a wrapped or clamped one.
TEST(FinderPromptTest, CountsItemsMovedAtOnce) {
  EXPECT_EQ(FinderPrompt::itemCount("Finder wants to move 3 items."), 3);
  EXPECT_EQ(FinderPrompt::itemCount("Finder wants to move 1 ITEMS."), 1);
  EXPECT_EQ(FinderPrompt::itemCount("Finder wants to move items."), std::nullopt);
  EXPECT_EQ(FinderPrompt::itemCount("99999999999999999999999 items"), std::nullopt);
}

TEST(EvaluationStoreTest, AnAnswerHoldsForItsProcessAndRightOnly) {
  EvaluationStore store;
  const pid_t self = ::getpid();
  // Has to be read from a live process; value() throws and fails the test if there is no start
  // time.
  const auto start = EvaluationStore::startTimeOf(self).value();
  const EvaluationStore::ProcessKey key{self, start, "/opt/tool"};
  store.update(key, "right.a", EvaluationStore::kAllowed);
  EXPECT_EQ(store.lookup(key, "right.a"), EvaluationStore::kAllowed);
  EXPECT_EQ(store.lookup(key, "right.b"), std::nullopt);
  // A request without a right replays the process's latest answer.
  EXPECT_EQ(store.lookup(key, ""), EvaluationStore::kAllowed);
  // The program's path is part of the key, so the same pid and start time under another path find
  // nothing.
  EXPECT_EQ(store.lookup({self, start, "/opt/other"}, "right.a"), std::nullopt);
  // Another process on the same pid started at another time.
  EXPECT_EQ(store.lookup({self, start + 1, "/opt/tool"}, "right.a"), std::nullopt);
  // Updating with no answer removes the one stored for that right.
  store.update(key, "right.a", std::nullopt);
  EXPECT_EQ(store.lookup(key, "right.a"), std::nullopt);
}

TEST(EvaluationStoreTest, AnExitedProcessesAnswersAreDropped) {
  EvaluationStore store;
  testing_support::ChildProcess child({"/bin/sleep", "60"}, {});
  const pid_t pid = child.pid();
  const auto start = EvaluationStore::startTimeOf(pid).value();
  store.update({pid, start, "/bin/sleep"}, "right.a", EvaluationStore::kAllowed);
  EXPECT_EQ(store.processCount(), 1u);
  child.kill(SIGKILL);
  // SIGKILL takes effect asynchronously, so the count is read only after the child has been waited
  // for. No lookup or update comes in between: the count alone must already leave the exited
  // process out.
  child.wait(std::chrono::seconds(20));
  EXPECT_EQ(store.processCount(), 0u);
}

// The client is found by the program its process runs, else by its command name, else not at
// all, and each step says what it found: the running programs are copies of sleep under names of
// this test's own.
TEST(ClientIdentityTest, EachStepSaysWhatItFoundOrThatNothingWas) {
  using Line = std::pair<platform::LogLevel, std::string>;
  constexpr auto debug = platform::LogLevel::Debug;
  constexpr auto error = platform::LogLevel::Error;
  testing_support::TempDir folder;
  // The pid keeps names apart between test runs on one machine. The result also stays within the
  // 15 bytes Linux keeps of a command name: "ci1-" and a seven-digit pid make 11, so the lookup by
  // name can match it whole.
  const auto name = [](const char* what) { return what + std::to_string(::getpid()); };
  const auto copy = [&](const std::string& file) {
    const auto path = folder / file;
    std::filesystem::copy_file("/bin/sleep", path);
    return path.string();
  };
  const auto once = copy(name("ci1-"));
  const auto twice = copy(name("ci2-"));
  // Declared after the folder and so destroyed before it: the children go before the programs they
  // run are removed.
  std::vector<std::unique_ptr<testing_support::ChildProcess>> children;
  // They sleep beyond any loaded run of the cases, and end with the test.
  const auto start = [&](const std::string& program) {
    children.push_back(
        std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{program, "3600"}));
    const auto pid = children.back()->pid();
    // Running the program, not yet the test's own copy before its exec.
    EXPECT_TRUE(testing_support::eventually([&] {
      // With an error code, a link that cannot be read yet gives an empty path and another try,
      // not an exception.
      std::error_code failed;
      return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", failed) ==
             program;
    }));
    return pid;
  };
  const pid_t onlyOne = start(once);
  // Neither pid is kept, because two processes with one path or name must identify nobody.
  start(twice);
  start(twice);
  // Named as the copy run once is, where nothing runs.
  const auto elsewhere = "/opt/nowhere/" + name("ci1-");
  // No program is copied or started under this name, so both the path and the name lookup come up
  // empty.
  const auto nobody = "/opt/nowhere/" + name("ci3-");
  const auto running = [&](const std::string& path, pid_t pid, const std::string& executable) {
    return Line{debug, "Process bundle information (" + path + "): pid (" + std::to_string(pid) +
                           "); bundlePath (" + path + "); executablePath (" + executable + ")"};
  };
  const auto checking = [&](const std::string& path) {
    return Line{
        debug, "Did not find running application for '" + path + "', checking BSD process list..."};
  };
  const auto none = [&](const std::string& path) {
    return Line{error, "Unable to obtain info for bundle path " + path};
  };
  // The expected lines also show which steps ran. Two processes running the path end the search at
  // once, with no "checking BSD process list" line, whereas a path nobody runs goes on to the
  // command name and fails only if that matches none or several.
  const struct {
    const char* what;
    std::string path;
    std::optional<pid_t> vouched;
    std::optional<pid_t> found;
    std::vector<Line> lines;
  } cases[] = {
      {"the process the engine vouches for",
       once,
       onlyOne,
       onlyOne,
       {running(once, onlyOne, once)}},
      {"the one process running the path",
       once,
       std::nullopt,
       onlyOne,
       {running(once, onlyOne, once)}},
      {"the one process with the path's name",
       elsewhere,
       std::nullopt,
       onlyOne,
       {checking(elsewhere),
        {debug, "BSD process bundle info (" + elsewhere + "): pid (" + std::to_string(onlyOne) +
                    "); using bundlePath (" + elsewhere + ") as executablePath"}}},
      {"no process", nobody, std::nullopt, std::nullopt, {checking(nobody), none(nobody)}},
      {"two processes running the path", twice, std::nullopt, std::nullopt, {none(twice)}},
      {"two processes with the path's name",
       "/opt/nowhere/" + name("ci2-"),
       std::nullopt,
       std::nullopt,
       {checking("/opt/nowhere/" + name("ci2-")), none("/opt/nowhere/" + name("ci2-"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::LogCapture captured;
    const auto identity = authplugin::ClientIdentity::identify(c.path, c.vouched);
    EXPECT_EQ(identity ? std::optional(identity->pid) : std::nullopt, c.found);
    std::vector<Line> lines;
    // Other subsystems may log during the lookup; only the plug-in's own lines are compared, in
    // order and with their levels.
    for (const auto& line : captured->lines())
      if (line.subsystem == "com.velmora.qel.authplugin")
        lines.emplace_back(line.level, line.message);
    EXPECT_EQ(lines, c.lines);
  }
}

using authplugin_tests::MapEngine;

TEST(QELAuthorizationMechanismTest, TypedAccessorsTakeExactSizesAndMissingValuesGiveNothing) {
  MapEngine engine;
  authplugin::QELAuthorizationMechanism mechanism(&MapEngine::callbacks, &engine);
  engine.hints["four"] = "abcd";
  char buffer[8] = {};
  // The value is four bytes long, so a size of 3 is refused as well as 5: a read neither truncates
  // nor comes up short.
  EXPECT_FALSE(mechanism.hintData(buffer, 3, "four"));
  EXPECT_FALSE(mechanism.hintData(buffer, 5, "four"));
  EXPECT_EQ(buffer[0], 0) << "a failed read copies nothing";
  EXPECT_TRUE(mechanism.hintData(buffer, 4, "four"));
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(mechanism.hintString("missing"), std::nullopt);

  // A missing string is stored as an empty value and reported as success, not refused.
  EXPECT_EQ(mechanism.setHintString(std::nullopt, "empty"), 0);
  EXPECT_EQ(engine.hints.at("empty"), "");
  EXPECT_EQ(mechanism.setHintString("\u00E9t\u00E9", "utf8"), 0);
  // Each accented letter takes two bytes in UTF-8, so 2 + 1 + 2 makes 5; a stored terminator would
  // make it 6.
  EXPECT_EQ(engine.hints.at("utf8").size(), 5u) << "no terminating zero byte";

  ASSERT_TRUE(mechanism.setContextData("xyz", 3, 7, "ctx"));
  ZvAuthContextFlags flags = 0;
  // A null buffer with the exact size reads the flags alone.
  EXPECT_TRUE(mechanism.contextData(nullptr, 3, &flags, "ctx"));
  EXPECT_EQ(flags, 7u);
  EXPECT_EQ(mechanism.contextString("ctx"), "xyz");

  // Once the engine destroyed the mechanism, nothing reaches the engine.
  mechanism.retire();
  EXPECT_EQ(mechanism.setHintString("late", "after"), kZvAuthInternal);
  EXPECT_FALSE(engine.hints.contains("after"));
  // The hint is still in the engine's map, so getting nothing shows that reads are cut off after
  // retire() just as writes are.
  EXPECT_EQ(mechanism.hintString("four"), std::nullopt);
}

}  // namespace
