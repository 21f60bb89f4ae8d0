/*
 * Tests the enumerator in stages: parsing with injected lambdas, the process runner on shell
 * scripts in a temporary folder, and the Info.plist reader on bundles built on disk. The runner
 * tests share a fixture whose settings file holds the time limit and the grace; it is read at each
 * run, so a test has to write it before calling the runner. Their log lines are captured and
 * compared as text, which makes the wording of the messages part of what is tested. One test goes
 * through ZVCSafariExtensionEnumerator and is skipped on a machine that has the real tool.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "pkgcheck/safari/SafariExtensionEnumerator.h"
#include "pkgcheck/safari/ZVCSafariExtensionEnumerator.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TestRoot.h"

using namespace dravik;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::TestRoot;

namespace {

constexpr const char* kSafari = "com.apple.Safari.web-extension";

// The uid the tool runs as in these tests: an ordinary account when the tests run as root (the
// tool never runs as root), else the tests' own.
std::uint32_t testUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

// Returns the captured texts in order and checks on the way that each is an error in the
// enumerator's category, so a test that compares the texts pins level and category too.
std::vector<std::string> messages(platform::CaptureLogSink& sink) {
  std::vector<std::string> result;
  for (const auto& line : sink.lines()) {
    EXPECT_EQ(line.level, platform::LogLevel::Error) << line.message;
    EXPECT_EQ(line.category, "safariextensionenumerator");
    result.push_back(line.message);
  }
  return result;
}

}  // namespace

TEST(SafariExtensionEnumeratorTest, ParsesListingsLineByLine) {
  // Keyed by the path the parser should hand to the reader. A path that is not here, such as
  // /Missing.appex, gives an empty AppexInfo, as a bundle without a readable Info.plist would.
  const std::map<std::string, AppexInfo> bundles{
      {"/A.appex", {kSafari, "Alpha"}},
      {"/Apps/Beta Ext.appex", {"com.apple.Safari.content-blocker", "Beta"}},
      {"/C.appex", {kSafari, std::nullopt}},
      {"/Share.appex", {"com.apple.share-services", "Share"}},
      {"/Lower.appex", {"com.apple.safari.web-extension", "Lower"}},
      {"/NoPoint.appex", {std::nullopt, "NoPoint"}},
  };
  struct Case {
    const char* name;
    std::string listing;
    std::vector<SafariExtensionInfo> expected;
  };
  const SafariExtensionInfo alpha{"/A.appex", "com.example.a", "1.0", kSafari, "Alpha"};
  // In the second case the leading marker and spaces go, "com.example.b" is the identifier, "2.0
  // beta" the version, and the path keeps its inner space but loses the blanks and the tab after
  // it. In "com.example.a(1/0)\tA.appex" the only slash belongs to the version, so no path follows
  // it and the line gives nothing. The last case is one string that has to split into three
  // entries at CR LF, U+0085 and U+2028.
  const Case cases[] = {
      {"a listing line",
       "+    com.example.a(1.0)\tE0A1\t2024-01-01 10:00:00 +0000\t/A.appex\n",
       {alpha}},
      {"path with spaces, white space trimmed at its ends",
       "-    com.example.b(2.0 beta)\t/Apps/Beta Ext.appex  \t \n",
       {{"/Apps/Beta Ext.appex", "com.example.b", "2.0 beta", "com.apple.Safari.content-blocker",
         "Beta"}}},
      {"markers and no-break spaces dropped, no display name",
       "\u00a0?-+ com.example.c(3)\t/C.appex",
       {{"/C.appex", "com.example.c", "3", kSafari, {}}}},
      {"another first character stays, identifier not trimmed",
       "!com.example.c (3)\t/C.appex",
       {{"/C.appex", "!com.example.c ", "3", kSafari, {}}}},
      {"begins with a parenthesis", "  (com.example.a)(1.0)\t/A.appex", {}},
      {"blank lines", "\n   \n\t\n", {}},
      {"no parenthesis", "com.example.a 1.0\t/A.appex", {}},
      {"no closing parenthesis", "com.example.a(1.0\t/A.appex", {}},
      {"no path after the version", "com.example.a(1.0)\tA.appex", {}},
      {"a slash only inside the version", "com.example.a(1/0)\tA.appex", {}},
      {"another extension point", "com.example.s(1)\t/Share.appex", {}},
      {"prefix compared case-sensitively", "com.example.l(1)\t/Lower.appex", {}},
      {"no point identifier", "com.example.n(1)\t/NoPoint.appex", {}},
      {"no Info.plist", "com.example.m(1)\t/Missing.appex", {}},
      {"listed twice",
       "com.example.a(1.0)\t/A.appex\ncom.example.a(1.0)\t/A.appex",
       {alpha, alpha}},
      {"CR LF, NEL and line separators",
       "x(1)\t/A.appex\r\nx(2)\t/A.appex\u0085x(3)\t/A.appex\u2028",
       {{"/A.appex", "x", "1", kSafari, "Alpha"},
        {"/A.appex", "x", "2", kSafari, "Alpha"},
        {"/A.appex", "x", "3", kSafari, "Alpha"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both callbacks borrow the case and the bundle map by reference, which holds because the
    // enumerator is gone before the iteration ends.
    const SafariExtensionEnumerator enumerator(
        [&](std::uint32_t uid) -> std::optional<std::string> {
          // Shows that the uid given to enumerate reaches the runner unchanged.
          EXPECT_EQ(uid, 501u);
          return c.listing;
        },
        [&](const std::string& path) {
          const auto found = bundles.find(path);
          return found == bundles.end() ? AppexInfo{} : found->second;
        });
    EXPECT_EQ(enumerator.enumerate(501), c.expected);
  }
}

TEST(SafariExtensionEnumeratorTest, NoListingGivesAnEmptyListAndItsLine) {
  LogCapture capture;
  // Counts the reader's calls: without a listing there is no path to look at, so it must stay at
  // zero.
  int reads = 0;
  const SafariExtensionEnumerator enumerator([](std::uint32_t) { return std::nullopt; },
                                             [&](const std::string&) {
                                               ++reads;
                                               return AppexInfo{};
                                             });
  EXPECT_TRUE(enumerator.enumerate(501).empty());
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(messages(*capture),
            std::vector<std::string>{"pluginkit invocation failed for uid 501"});
}

// The default runner on stand-in scripts. A script that should finish gets a limit it never
// reaches however loaded the machine, and one that should hang a short one; a script that
// answers the terminate request gets all the time it needs to do so.
class PluginkitRunnerTest : public ::testing::Test {
 protected:
  static constexpr double kNeverReached = 120;
  // The expected log texts spell this value out as "after 1.5s", so a change here has to be made
  // in those strings as well.
  static constexpr double kShort = 1.5;

  void SetUp() override {
    // Tests start with the short limits; one whose script has to finish raises them through
    // limits() before the run.
    limits(kShort, 0.3);
    // The user the tool runs as must be able to run the scripts.
    std::filesystem::permissions(scripts_.path(), std::filesystem::perms(0755));
  }
  // The time limit and the grace after the terminate request, read at each run.
  void limits(double timeout, double grace) {
    // The doubled braces are fmt's escape for literal ones: limits(1.5, 0.3) writes
    // {"pluginkitTimeout": 1.5, "pluginkitTerminateGrace": 0.3}.
    testing_support::writeFile(
        root_ / "/etc/velmora/timing.json",
        fmt::format(R"({{"pluginkitTimeout": {}, "pluginkitTerminateGrace": {}}})", timeout,
                    grace));
  }

  // Writes an executable shell script and returns its path. The mode lets another account read and
  // run it, which is needed when the tests run as root and the tool does not. Reusing a name
  // reuses the file, as the loop over the cases does with "tool".
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const auto file = scripts_ / name;
    testing_support::writeFile(file, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(file, std::filesystem::perms(0755));
    return file;
  }

  // Declared first, so it is in place before the scripts folder and the log capture are made and
  // outlives both.
  TestRoot root_;
  TempDir scripts_{"pluginkit"};
  LogCapture capture_;
};

TEST_F(PluginkitRunnerTest, RunsTheToolAsTheUserAndEndsItAtTheTimeLimit) {
  // The doubled backslashes leave \t and \n for the script's printf to expand; the expected output
  // therefore holds a real tab and newline.
  const std::string listing = "    com.example.a(1.0)\\t/A.appex\\n";
  const std::string uid = std::to_string(testUid());
  const std::string timedOut = "pluginkit timed out after 1.5s for uid " + uid + "; terminating";
  const std::string bySignal = "pluginkit terminated by signal for uid " + uid;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> output;
    std::vector<std::string> lines;
    // Cases that should finish keep both defaults, those that must be killed shorten both, and the
    // one that answers the request pairs a short limit with a long grace.
    double timeout = kNeverReached;
    double grace = kNeverReached;
    // Sets a trap for the terminate request: a request that came before the shell set it ends
    // the script by the signal, as if the runner had never let it answer.
    bool trapsTheRequest = false;
  };
  // The megabyte on standard error is more than a pipe normally holds, so a runner that left that
  // pipe unread would stall the script before its printf. Byte \377 never occurs in UTF-8, so that
  // output is dropped without a log line. "exec sleep" replaces the shell, so the signal goes to
  // the sleep itself. In the last case the sleep runs in the background because a shell delays a
  // trap until its foreground command ends, whereas "wait" is interrupted at once; "kill $!" then
  // ends that sleep.
  const Case cases[] = {
      {"prints a listing", "printf '" + listing + "'", "    com.example.a(1.0)\t/A.appex\n", {}},
      {"fails after a listing",
       "printf '" + listing + "'; exit 3",
       "    com.example.a(1.0)\t/A.appex\n",
       {}},
      {"1 MiB of errors first",
       "head -c 1048576 /dev/zero | tr '\\0' e >&2; printf '" + listing + "'",
       "    com.example.a(1.0)\t/A.appex\n",
       {}},
      {"shows who it runs as",
       "id -u; echo \"$HOME\" | grep -qv '^/root$' && echo home",
       uid + "\nhome\n",
       {}},
      {"not UTF-8", "printf 'com.example.a(1)\\t/A\\377.appex\\n'", std::nullopt, {}},
      {"hangs", "exec sleep 300", std::nullopt, {timedOut, bySignal}, kShort, 0.3},
      {"ignores the terminate request",
       "trap '' TERM; while :; do sleep 0.1; done",
       std::nullopt,
       {timedOut, bySignal},
       kShort,
       0.3},
      {"exits on the terminate request",
       // The sleep holds none of the tool's pipes, and goes with the script.
       "trap 'printf \"" + listing + "\"; kill $!; exit 0' TERM; sleep 300 >/dev/null 2>&1 & wait",
       "    com.example.a(1.0)\t/A.appex\n",
       {timedOut},
       kShort,
       kNeverReached,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limits(c.timeout, c.grace);
    std::optional<std::string> output;
    // A loaded machine may take longer than the limit to start the shell: such a run, which the
    // signal ended, is tried again, a bounded number of times.
    for (int attempt = 0; attempt < (c.trapsTheRequest ? 5 : 1); ++attempt) {
      // Drops the lines of the previous case or attempt, so the comparison after the loop sees one
      // run only.
      capture_->clear();
      const auto start = std::chrono::steady_clock::now();
      output = SafariExtensionEnumerator::pluginkitRunner(script("tool", c.body))(testUid());
      // Only tells an end at the limit from a wait for the script's sleep of 300 s.
      if (c.timeout == kShort && c.grace < kNeverReached) {
        // The bound lies far above the 1.5 s limit plus 0.3 s grace, to allow for a slow machine,
        // yet at half of the 300 s the sleep would take.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 150s) << "ended at the limit";
      }
      // Output of any kind ends the retries. The cases that expect none have trapsTheRequest unset
      // and so run once.
      if (output) break;
    }
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(messages(*capture_), c.lines);
  }
}

TEST_F(PluginkitRunnerTest, ListsExtensionsThroughTheRunnerAndLogsEachFailure) {
  const std::string uid = std::to_string(testUid());
  // Knows a single bundle, so an extension can come back only if the script's own line was parsed
  // down to /A.appex.
  const auto reader = [](const std::string& path) {
    return path == "/A.appex" ? AppexInfo{kSafari, "Alpha"} : AppexInfo{};
  };
  const SafariExtensionEnumerator working(
      SafariExtensionEnumerator::pluginkitRunner(script("ok", "printf 'a(1)\\t/A.appex\\n'")),
      reader);
  // The runner already exists here, but the new limits still count because they are read when it
  // runs. The short ones return afterwards for the script that hangs.
  limits(kNeverReached, kNeverReached);
  EXPECT_EQ(working.enumerate(testUid()),
            (std::vector<SafariExtensionInfo>{{"/A.appex", "a", "1", kSafari, "Alpha"}}));
  limits(kShort, 0.3);

  const SafariExtensionEnumerator hanging(
      SafariExtensionEnumerator::pluginkitRunner(script("hang", "exec sleep 30")), reader);
  EXPECT_TRUE(hanging.enumerate(testUid()).empty());
  const SafariExtensionEnumerator missing(
      SafariExtensionEnumerator::pluginkitRunner(scripts_ / "no-such-tool"), reader);
  EXPECT_TRUE(missing.enumerate(testUid()).empty());
  // Root is refused before the program is looked at: the line expected for uid 0 names root as the
  // reason, not the missing file.
  EXPECT_TRUE(missing.enumerate(0).empty());

  const auto lines = messages(*capture_);
  // The lines of the whole test add up: three for the hang (time limit, signal, failed
  // invocation), two for the missing program, two for root, and none for the working run. ASSERT
  // rather than EXPECT, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "pluginkit timed out after 1.5s for uid " + uid + "; terminating");
  EXPECT_EQ(lines[1], "pluginkit terminated by signal for uid " + uid);
  EXPECT_EQ(lines[2], "pluginkit invocation failed for uid " + uid);
  EXPECT_EQ(lines[3], "pluginkit failed to spawn for uid " + uid + ": cannot start " +
                          (scripts_ / "no-such-tool").string() + ": No such file or directory");
  EXPECT_EQ(lines[4], "pluginkit invocation failed for uid " + uid);
  EXPECT_EQ(lines[5], "pluginkit failed to spawn for uid 0: the tool is never run as root");
  EXPECT_EQ(lines[6], "pluginkit invocation failed for uid 0");
}

TEST_F(PluginkitRunnerTest, WithoutTheToolTheEnforcementListIsEmpty) {
  // The default runner uses the fixed path, where no script can take the tool's place, so the
  // failure can be tested only when nothing is there.
  if (std::filesystem::exists(SafariExtensionEnumerator::kPluginkitPath))
    GTEST_SKIP() << "this machine has a plug-in registry tool";
  const auto extensions = ZVCSafariExtensionEnumerator::installedExtensionsForUID(testUid());
  EXPECT_TRUE(extensions.empty());
  const auto lines = messages(*capture_);
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, which leaves the reason for the failed spawn open.
  EXPECT_TRUE(lines[0].starts_with("pluginkit failed to spawn for uid ")) << lines[0];
  EXPECT_EQ(lines[1], "pluginkit invocation failed for uid " + std::to_string(testUid()));
}

TEST(SafariExtensionEnumeratorTest, ReadsAppexInfoInBothFormsTheWayUsersFilesAreRead) {
  using platform::PlistValue;
  TempDir dir;
  // Writes the value as the Info.plist of a new bundle and returns the bundle's path, which is
  // what defaultReadAppexInfo takes; the reader has to add "Contents/Info.plist" itself.
  auto bundle = [&](const std::string& name, const PlistValue& info, platform::PlistFormat format) {
    const auto path = dir / name;
    testing_support::writeFile(path / "Contents/Info.plist",
                               platform::serializePropertyList(info, format));
    return path.string();
  };
  const PlistValue::Dictionary safari{{"NSExtensionPointIdentifier", kSafari}};
  struct Case {
    const char* name;
    PlistValue info;
    std::optional<std::string> point, display;
  };
  // A value of the wrong type counts as absent: a CFBundleDisplayName of 3 falls back to
  // CFBundleName, and a numeric point identifier gives none. The two results do not depend on each
  // other, so a bundle without NSExtension still yields its name.
  const Case cases[] = {
      {"display name wins",
       PlistValue::Dictionary{
           {"NSExtension", safari}, {"CFBundleDisplayName", "Shown"}, {"CFBundleName", "Bundle"}},
       kSafari, "Shown"},
      {"bundle name without a display name",
       PlistValue::Dictionary{{"NSExtension", safari}, {"CFBundleName", "Bundle"}}, kSafari,
       "Bundle"},
      {"display name that is not text",
       PlistValue::Dictionary{
           {"NSExtension", safari}, {"CFBundleDisplayName", 3}, {"CFBundleName", "Bundle"}},
       kSafari, "Bundle"},
      {"no names", PlistValue::Dictionary{{"NSExtension", safari}}, kSafari, std::nullopt},
      {"no NSExtension", PlistValue::Dictionary{{"CFBundleName", "Bundle"}}, std::nullopt,
       "Bundle"},
      {"NSExtension that is text", PlistValue::Dictionary{{"NSExtension", "x"}}, std::nullopt,
       std::nullopt},
      {"point identifier that is a number",
       PlistValue::Dictionary{
           {"NSExtension", PlistValue::Dictionary{{"NSExtensionPointIdentifier", 1}}}},
       std::nullopt, std::nullopt},
      {"not a dictionary", PlistValue::Array{"a"}, std::nullopt, std::nullopt},
  };
  // Gives each pair of case and format its own bundle, E0.appex to E15.appex, so no run reads a
  // plist left by an earlier one.
  int index = 0;
  for (const auto& c : cases) {
    for (auto format : {platform::PlistFormat::Xml, platform::PlistFormat::Binary}) {
      SCOPED_TRACE(std::string(c.name) +
                   (format == platform::PlistFormat::Xml ? " xml" : " binary"));
      const auto info = SafariExtensionEnumerator::defaultReadAppexInfo(
          bundle("E" + std::to_string(index++) + ".appex", c.info, format));
      EXPECT_EQ(info.pointIdentifier, c.point);
      EXPECT_EQ(info.displayName, c.display);
    }
  }

  // The binary form as the independent converter writes it.
  const auto xmlPath = bundle(
      "Converted.appex", PlistValue::Dictionary{{"NSExtension", safari}, {"CFBundleName", "Conv"}},
      platform::PlistFormat::Xml);
  const auto plist = std::filesystem::path(xmlPath) / "Contents/Info.plist";
  // The converter writes to a second file that then replaces the XML one, so the reader meets the
  // binary form under the usual name. The test needs plistutil: if it cannot run, the ASSERT below
  // ends the test.
  auto converted = platform::runCommand(
      {"plistutil", "-i", plist.string(), "-o", plist.string() + ".bin", "-f", "bin"});
  ASSERT_TRUE(converted && converted->exitedWith(0));
  std::filesystem::rename(plist.string() + ".bin", plist);
  EXPECT_EQ(SafariExtensionEnumerator::defaultReadAppexInfo(xmlPath).displayName, "Conv");

  // A link, a FIFO or nothing where the Info.plist should be.
  const auto linked = dir / "Linked.appex/Contents";
  std::filesystem::create_directories(linked);
  // The link's target is the plist that was just read successfully, so an empty result here comes
  // from refusing the link and not from bad content.
  std::filesystem::create_symlink(plist, linked / "Info.plist");
  const auto fifo = dir / "Fifo.appex/Contents";
  std::filesystem::create_directories(fifo);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // reader that opened it plainly would hang the test.
  ASSERT_EQ(::mkfifo((fifo / "Info.plist").c_str(), 0600), 0);
  for (const auto* name : {"Linked.appex", "Fifo.appex", "Missing.appex"}) {
    const auto info = SafariExtensionEnumerator::defaultReadAppexInfo((dir / name).string());
    EXPECT_FALSE(info.pointIdentifier.has_value()) << name;
    EXPECT_FALSE(info.displayName.has_value()) << name;
  }
}
