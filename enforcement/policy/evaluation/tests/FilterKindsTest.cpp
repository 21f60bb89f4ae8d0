/*
 * Wraps single filters in deny policies, evaluates process records made from real files and checks
 * whether the kernel response is a denial. The fixture writes a bundled Mach-O executable, a
 * script, a signed binary and identity provider preferences, and fixes the clock for the time
 * filters. Its denies() adds a filter and a policy to the database, reloads and evaluates, while
 * deniesAgain() evaluates the set already loaded, so a reload has to come first. Tests that need
 * several policies at once or extra settings load their own set instead.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <ctime>
#include <set>
#include <thread>

#include "enforcement/policy/evaluation/tests/EvaluationFixture.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "platform/process/CommandRunner.h"

namespace {

// Fixed at compile time, so the sample files have to be at that path when the tests run.
const std::filesystem::path kMachOFiles = ZV_MACHO_FILES_DIR;

// The flags come in the order domain, group, local. fmt writes a bool as the word true or false,
// which is the text the elements hold: account(false, true, true, 20) stands for the local group
// 20, account(false, false, true, 1502) for the local user 1502.
std::string account(bool domain, bool group, bool local, int id) {
  return fmt::format(
      "<a:Account><a:d>{}</a:d><a:g>{}</a:g><a:l>{}</a:l><a:id>{}</a:id></a:Account>", domain,
      group, local, id);
}
// Values go in unescaped, so they must not hold characters that are special in XML. The element
// may carry a prefix, as in a:list, and the same text then closes it.
std::string strings(std::string_view element, std::initializer_list<std::string_view> values) {
  std::string list = fmt::format("<{}>", element);
  for (const auto value : values) list += fmt::format("<a:string>{}</a:string>", value);
  return list + fmt::format("</{}>", element);
}
// Start and end are ISO 8601 durations counted from midnight, so PT16H59M means 16:59.
std::string sameDaySpan(std::string_view start, std::string_view end) {
  std::string days;
  // Seven equal entries, one for each day of the week: whichever weekday the test runs on, the
  // span looked up is the same.
  for (int day = 0; day < 7; ++day)
    days += fmt::format("<DayTimeSpan><Start>{}</Start><End>{}</End></DayTimeSpan>", start, end);
  return "<WeekTimeSpan><DayTimeSpans>" + days +
         "</DayTimeSpans><IsSameForAll>true</IsSameForAll></WeekTimeSpan>";
}
// Today at the local time given.
std::chrono::system_clock::time_point localTime(int hour, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  local.tm_hour = hour;
  local.tm_min = minute;
  // Half a minute past the minute. At 17:00:30 a span ending at PT17H is still expected to match
  // and one ending at PT16H59M is not, so the last minute of a span belongs to it as a whole.
  local.tm_sec = 30;
  // Has mktime work out daylight saving for the new hour. The value localtime_r left belongs to
  // the present moment and could shift the result by an hour on a day when the clocks change.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// Holds the files the tests share and a counter for item ids. gtest makes a new fixture object for
// each test, so the counter starts again at zero and the files are written anew.
class FilterKindsTest : public evaluation_tests::EvaluationFixture {
 protected:
  void SetUp() override {
    // An application bundle whose executable is a Mach-O executable, its Info.plist binary.
    app = root / "/Applications/Tool.app";
    executable = app / "Contents/MacOS/Tool";
    // A copy of a real executable, because the header, hash and bundle filters read the file's own
    // bytes and place rather than anything a test could hand them.
    testing_support::writeFile(executable, testing_support::readFile(kMachOFiles / "hello-arm64"));
    const auto xmlPlist = root / "/tmp/Info.xml";
    // This XML form is only the source for the conversion below; it lies outside the bundle, where
    // the filters do not meet it.
    testing_support::writeFile(
        xmlPlist,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.example.tool</string>"
        "<key>CFBundleExecutable</key><string>Tool</string>"
        "<key>CFBundleShortVersionString</key><string>2.5.1</string></dict></plist>");
    // A fatal failure in SetUp keeps the test body from running, so a machine without a working
    // plistutil reports that here and not as a row of puzzling bundle mismatches.
    ASSERT_TRUE(platform::runCommand({"plistutil", "-i", xmlPlist.string(), "-o",
                                      (app / "Contents/Info.plist").string(), "-f", "bin"}));
    script = root / "/opt/tools/run-me";
    // The plain counterpart of the bundled tool: no Mach-O header, no signature and no bundle
    // around it, which makes it the file the header and bundle filters are expected to turn down.
    testing_support::writeFile(script, "#!/bin/sh\n");
    // The certificate and entitlement cases expect matches on this sample and none on hello-arm64,
    // so the two must not be swapped for one file.
    signedFile = root / "/opt/signed/cms-arm64";
    testing_support::writeFile(signedFile, testing_support::readFile(kMachOFiles / "cms-arm64"));
    testing_support::writeFile(root / "/etc/ssl/certs/ca-certificates.crt",
                               testing_support::readFile(kMachOFiles / "codesigning/root.pem"));
    // What identity providers recorded for alice.
    const auto preferences = root / "/Users/alice/Library/Preferences";
    // The domain differs in case from the corp.example.com the filters name, and Engineers stands
    // second in the list, so a matcher that looked at the first group alone would fail the
    // directory group cases.
    testing_support::writeFile(
        preferences / "com.trusourcelabs.NoMAD.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>UserShortName</key>"
        "<string>Alice</string><key>ADDomain</key><string>CORP.example.com</string>"
        "<key>Groups</key><array><string>Staff</string><string>Engineers</string></array>"
        "</dict></plist>");
    // The filter cases ask for ADMINS with an id that is not in this list, so a match has to come
    // from the name, compared without regard to case.
    testing_support::writeFile(
        preferences / "com.jamf.connect.state.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>IdToken</key><dict>"
        "<key>groups</key><array><string>GID-7</string><string>Admins</string></array>"
        "</dict></dict></plist>");
    // Added once for the whole test, since denies() adds just the filter and its policy.
    database().add({item("DenyExecuteContract", "DENY")});
    // Makes the time-of-day cases independent of when the tests run.
    qel::FilterFacts::setClockForTesting([] { return localTime(17, 0); });
  }

  // Whether a policy whose one positive filter is the item denies the process.
  bool denies(const std::string& type, const std::string& body, qel::QELProcInfo& process) {
    // The counter keeps ids apart, because the database keeps what earlier calls added: the first
    // call makes F1 and PF1, the second F2 and PF2.
    const auto id = fmt::format("F{}", ++items_);
    database().add({item(type, id, body),
                    policy("P" + id, "policy", 1, denyIf("PositiveFileFilterIds", {id}))});
    // Names the new policy alone, so filters of earlier calls, though still in the database, have
    // no say in this answer.
    EXPECT_TRUE(reload({"P" + id}));
    // Without this check a policy that failed to load would look like a filter that does not
    // match, and cases expecting false would pass for the wrong reason.
    EXPECT_TRUE(current.hasPolicies()) << type << " " << body;
    auto result = evaluator.evaluatePoliciesForProc(process);
    // No result counts as not denied.
    if (!result) return false;
    // The response is read after the actions have been applied, because the denial comes from the
    // policy's action and not from the match itself.
    evaluation_tests::applyActions(*result, process);
    return result->getKernelResponse() == qel::QELPolicyEvaluationResult::kDeny;
  }

  // The same, with the policies already loaded.
  bool deniesAgain(qel::QELProcInfo& process) {
    // Uses neither a reload nor a new record. A different answer from the one before therefore
    // comes from what changed around it: a file, the calling thread or the launch facts in scope.
    auto result = evaluator.evaluatePoliciesForProc(process);
    if (!result) return false;
    evaluation_tests::applyActions(*result, process);
    return result->getKernelResponse() == qel::QELPolicyEvaluationResult::kDeny;
  }

  std::filesystem::path app, executable, script, signedFile;
  int items_ = 0;
};

// The records differ in user as well as in file. The bundled tool and the signed binary run as
// 1501, whom the cases know as alice; the script runs as 1502, who is in devs and is not alice.
// Account cases swap the record to turn the answer round.
TEST_F(FilterKindsTest, EveryFilterKindOnRealFiles) {
  // The capital in --Flag matters: the command line cases search for --flag and --FLAG and still
  // expect a match. Option 1 finds a part of the line, option 0 wants the whole line and so fails
  // on --flag alone, and option 2 takes a regular expression.
  auto bundled = process(executable, 1501, {executable.string(), "--Flag", "x"});
  auto plain = process(script, 1502);
  auto signedProcess = process(signedFile, 1501);
  ASSERT_TRUE(bundled && plain && signedProcess);
  // The record gives digests in hex while the filter lists them in Base64.
  const auto sha1 = qel::QELHelperMethods::base64StringFromHex(*bundled->fileInfo->SHA1());
  // The folder that directly holds the executable. The Applications folder below is a more distant
  // ancestor, which is expected to match only with IncludeSubdirectories set.
  const auto macosFolder = bundled->fileInfo->directory();
  const auto applications = (root / "/Applications").string();
  // A format string with one open place for the type number, used at run time and hence through
  // fmt::runtime. The table expects 2 to match the bundled executable and 1 not to, and expects
  // the script to fail even for 2.
  const std::string machOType =
      "<FileType><a:string>f298c7c2-505b-4c69-8cad-4f7ad8054f58</a:string><a:string>{}</a:string>"
      "</FileType>";

  struct Case {
    std::string type;
    // Text in parentheses is a regular expression, such as (^run-) for names beginning with run-.
    // Other file specifications are names or endings separated by semicolons: .app;Tool matches
    // the file Tool by its second part, while *.app does not match it.
    std::string body;
    // Borrowed from the records above, which outlive the table.
    qel::QELProcInfo* process;
    // The same as whether the filter matches, since the policy's one positive filter decides
    // whether it denies.
    bool denied;
  };
  // Neighbouring rows mostly change one detail and expect the other answer. A hash list without
  // IsIncludeFilter matches files that are not listed, so the same SHA-1 list denies the script
  // and not the tool. Negated accounts work the same way: the negated alice matches the script's
  // user. With IsAllRequired, Engineers and Staff match because alice has both, but Engineers and
  // Finance do not.
  const std::vector<Case> cases = {
      {"FileSpecificationFilterContract", "<FilePath>" + macosFolder + "</FilePath>", bundled.get(),
       true},
      {"FileSpecificationFilterContract", "<FilePath>" + applications + "</FilePath>",
       bundled.get(), false},
      {"FileSpecificationFilterContract",
       "<FilePath>" + applications +
           "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>",
       bundled.get(), true},
      {"FileSpecificationFilterContract", "<FileSpec>.app;Tool</FileSpec>", bundled.get(), true},
      {"FileSpecificationFilterContract", "<FileSpec>*.app</FileSpec>", bundled.get(), false},
      {"FileSpecificationFilterContract", "<FileSpec>(^run-)</FileSpec>", plain.get(), true},
      {"FileHashFilterContract",
       strings("Sha1Hashes", {sha1}) + "<IsIncludeFilter>true</IsIncludeFilter>", bundled.get(),
       true},
      {"FileHashFilterContract", strings("Sha1Hashes", {sha1}), bundled.get(), false},
      {"FileHashFilterContract", strings("Sha1Hashes", {sha1}), plain.get(), true},
      {"FileExistenceFilterContract", "<FilePath>" + script.string() + "</FilePath>", plain.get(),
       true},
      {"FileExistenceFilterContract", "<FilePath>" + script.string() + ".gone</FilePath>",
       plain.get(), false},
      {"MachOHeaderFilterContract", fmt::format(fmt::runtime(machOType), 2), bundled.get(), true},
      {"MachOHeaderFilterContract", fmt::format(fmt::runtime(machOType), 2), plain.get(), false},
      {"MachOHeaderFilterContract", fmt::format(fmt::runtime(machOType), 1), bundled.get(), false},
      {"CommandlineFilterContract", "<Commandline>--flag</Commandline><Option>1</Option>",
       bundled.get(), true},
      {"CommandlineFilterContract", "<Commandline>--flag</Commandline><Option>0</Option>",
       bundled.get(), false},
      {"CommandlineFilterContract", "<Commandline>(tool --FLAG x$)</Commandline><Option>2</Option>",
       bundled.get(), true},
      {"TimeOfDayFilterContract", sameDaySpan("PT8H", "PT17H"), plain.get(), true},
      {"TimeOfDayFilterContract", sameDaySpan("PT8H", "PT16H59M"), plain.get(), false},
      {"UserContextUnixFilterContract", strings("SpecificLocalAccountNames", {"ALICE"}),
       bundled.get(), true},
      {"UserContextUnixFilterContract", strings("SpecificLocalAccountNames", {"alice"}),
       plain.get(), false},
      {"UserContextUnixFilterContract",
       strings("SpecificLocalAccountNames", {"alice"}) + "<IsNegativeMatch>true</IsNegativeMatch>",
       plain.get(), true},
      {"UserContextUnixFilterContract", strings("SpecificLocalGroupNames", {"devs"}), plain.get(),
       true},
      {"UserContextUnixFilterContract", strings("SpecificLocalGroupNames", {"devs"}), bundled.get(),
       false},
      // Built-in accounts: a local group by id (alice is listed in staff), and a pass that
      // ends at the first user id that differs.
      {"UserContextUnixFilterContract",
       "<BuiltinAccounts>" + account(false, true, true, 20) + "</BuiltinAccounts>", bundled.get(),
       true},
      {"UserContextUnixFilterContract",
       "<BuiltinAccounts>" + account(false, false, true, 1502) + account(false, false, true, 1501) +
           "</BuiltinAccounts>",
       bundled.get(), false},
      // Any of the user's directory groups counts, not only the first.
      {"UserContextUnixFilterContract",
       "<DomainGroups><a:e><a:n>Engineers</a:n><a:d>corp.example.com</a:d><a:b>CORP</a:b>"
       "<a:s>S-1</a:s></a:e></DomainGroups>",
       bundled.get(), true},
      {"UserContextUnixFilterContract",
       "<IsAllRequired>true</IsAllRequired><DomainGroups>"
       "<a:e><a:n>Engineers</a:n><a:d>corp.example.com</a:d><a:b>CORP</a:b><a:s>S-1</a:s></a:e>"
       "<a:e><a:n>Staff</a:n><a:d>corp.example.com</a:d><a:b>CORP</a:b><a:s>S-2</a:s></a:e>"
       "</DomainGroups>",
       bundled.get(), true},
      {"UserContextUnixFilterContract",
       "<IsAllRequired>true</IsAllRequired><DomainGroups>"
       "<a:e><a:n>Engineers</a:n><a:d>corp.example.com</a:d><a:b>CORP</a:b><a:s>S-1</a:s></a:e>"
       "<a:e><a:n>Finance</a:n><a:d>corp.example.com</a:d><a:b>CORP</a:b><a:s>S-2</a:s></a:e>"
       "</DomainGroups>",
       bundled.get(), false},
      {"JamfConnectUserContextFilterAgentContract",
       "<GroupIdAndNames><a:g><a:i>nope</a:i><a:n>ADMINS</a:n></a:g></GroupIdAndNames>",
       bundled.get(), true},
      {"JamfConnectUserContextFilterAgentContract",
       "<GroupIdAndNames><a:g><a:i>nope</a:i><a:n>ADMINS</a:n></a:g></GroupIdAndNames>",
       plain.get(), false},
      {"AppBundleFilterContract",
       "<BundleName>Tool</BundleName><BundlePath>" + applications +
           "</BundlePath>"
           "<InfoBundleIdentifier><a:c>Equals</a:c><a:v>com.example.tool</a:v></"
           "InfoBundleIdentifier>"
           "<InfoBundleVersion><a:c>NotEquals</a:c><a:v>1</a:v></InfoBundleVersion>",
       bundled.get(), true},
      {"AppBundleFilterContract",
       "<InfoBundleVersionShort><a:c>StartsWith</a:c><a:v>3.</a:v></InfoBundleVersionShort>",
       bundled.get(), false},
      {"AppBundleFilterContract", "<BundleName>run-me</BundleName>", plain.get(), false},
      {"DigitalCertFilterContract", "<SubjectName>velmora test dev*</SubjectName>",
       signedProcess.get(), true},
      {"DigitalCertFilterContract", "<SubjectName>(DEVELOPER$)</SubjectName>", signedProcess.get(),
       true},
      {"DigitalCertFilterContract", "<SubjectName>someone else</SubjectName>", signedProcess.get(),
       false},
      {"DigitalCertFilterContract", "<SubjectName>velmora*</SubjectName>", bundled.get(), false},
      {"CodesignEntitlementsFilterContract",
       "<EntitlementName>com.velmora.test.entitlement</EntitlementName>", signedProcess.get(),
       true},
      {"CodesignEntitlementsFilterContract", "<EntitlementName>com.velmora.other</EntitlementName>",
       signedProcess.get(), false},
      {"CodesignEntitlementsFilterContract",
       "<EntitlementName>com.velmora.test.entitlement</EntitlementName>", bundled.get(), false},
      {"SelfElevateFilterContract", "", bundled.get(), false},
      {"CopyInstallFilterContract", "", bundled.get(), false},
  };
  // The rows use EXPECT checks, so one wrong filter kind does not hide the rows after it; the
  // trace names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    EXPECT_EQ(denies(c.type, c.body, *c.process), c.denied);
  }
}

// Digests are compared as one line of Base64 whatever their length: a SHA-512 digest (88
// characters) is longer than a line of the wrapped form, and the filter lists it on one line.
TEST_F(FilterKindsTest, ASha512DigestIsFoundInTheFiltersOneLineList) {
  auto plain = process(script, 1502);
  auto other = process(executable, 1502);
  ASSERT_TRUE(plain && other);
  // value() throws when the digest could not be read, which fails the test here rather than
  // comparing against nothing.
  const auto sha512 = qel::QELHelperMethods::base64LineFromHex(plain->fileInfo->SHA512().value());
  // A SHA-512 digest has 64 bytes: 21 full groups of three and one byte over make 22 groups of
  // four characters, which is 88. A line break inside the text would raise the count.
  ASSERT_EQ(sha512.size(), 88u);
  const auto hashes = "<Hashes><a:h><a:id>" + std::string(qel::QELFileInfo::kSHA512) + "</a:id>" +
                      strings("a:list", {sha512}) + "</a:h></Hashes>";
  // Two policies over one list in opposite senses: F_IN matches the listed file, F_OUT the file
  // that is not listed. A digest that never compares equal would thus fail in both halves.
  database().add({
      item("FileHashFilterContract", "F_IN", "<IsIncludeFilter>true</IsIncludeFilter>" + hashes),
      item("FileHashFilterContract", "F_OUT", hashes),
      policy("P_IN", "listed", 1, denyIf("PositiveFileFilterIds", {"F_IN"})),
      policy("P_OUT", "not listed", 1, denyIf("PositiveFileFilterIds", {"F_OUT"})),
  });
  const struct {
    const char* policy;
    qel::QELProcInfo* process;
    bool denied;
  } cases[] = {
      {"P_IN", plain.get(), true},
      {"P_IN", other.get(), false},
      {"P_OUT", plain.get(), false},
      {"P_OUT", other.get(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.process->fileInfo->path());
    // Built and written by hand instead of through reload(), because the SHA-512 id has to be put
    // into the configuration before it is written.
    auto configuration = configurationEnabling({c.policy});
    configuration["inventoryHashAlgorithmIds"] = {std::string(qel::QELFileInfo::kSHA512)};
    writeConfiguration(configuration);
    // Fatal, because after a failed reload the set of the previous row would answer for this one.
    ASSERT_TRUE(configurator.reloadConfigData());
    EXPECT_EQ(deniesAgain(*c.process), c.denied);
  }
}

// A file whose digest or owner cannot be read (here removed after its record was made, so that
// nothing opens it: to a filter that is what a service out of descriptors meets) is denied
// within a launch's decision whichever form and sense its filter has, with one line naming the
// launch and why, where a filter's "no match" would let it through in one sense or the other;
// outside a launch each filter answers as it always has.
TEST_F(FilterKindsTest, AFactThatCannotBeReadDeniesALaunchWhateverItsFilter) {
  const auto gone = root / "/opt/tools/gone";
  testing_support::writeFile(gone, "#!/bin/sh\n");
  // The record has to be made while the file still exists; the removal comes after it.
  auto launched = process(gone, 1502);
  ASSERT_TRUE(launched);
  std::filesystem::remove(gone);
  // What the list holds does not matter here, as the file's own digest cannot be read for
  // comparison.
  const auto digests = "<Hashes><a:h><a:id>" + std::string(qel::QELFileInfo::kSHA512) + "</a:id>" +
                       strings("a:list", {"bGlzdGVk"}) + "</a:h></Hashes>";
  const auto include = std::string("<IsIncludeFilter>true</IsIncludeFilter>");
  const auto owner = "<OwnerAccounts>" + account(false, false, true, 1502) + "</OwnerAccounts>";
  const struct {
    const char* what;
    std::string type;
    std::string body;
    // These answers are not uniform. An excluding SHA-1 list and a negated owner deny the
    // unreadable file, while an excluding digest list lets it through. Inside a launch the test
    // expects a denial for all six.
    bool deniedOutsideALaunch;
  } cases[] = {
      {"a SHA-1 list that must hold it", "FileHashFilterContract",
       strings("Sha1Hashes", {"bGlzdGVk"}) + include, false},
      {"a SHA-1 list that must not hold it", "FileHashFilterContract",
       strings("Sha1Hashes", {"bGlzdGVk"}), true},
      {"digests that must hold it", "FileHashFilterContract", digests + include, false},
      {"digests that must not hold it", "FileHashFilterContract", digests, false},
      {"its owner", "FileOwnerUnixFilterContract", owner, false},
      {"not its owner", "FileOwnerUnixFilterContract",
       "<IsNegativeMatch>true</IsNegativeMatch>" + owner, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = fmt::format("F{}", ++items_);
    database().add({item(c.type, id, c.body),
                    policy("P" + id, "policy", 1, denyIf("PositiveFileFilterIds", {id}))});
    // The steps of denies() are spelled out here because the configuration needs the SHA-512 id as
    // well.
    auto configuration = configurationEnabling({"P" + id});
    configuration["inventoryHashAlgorithmIds"] = {std::string(qel::QELFileInfo::kSHA512)};
    writeConfiguration(configuration);
    ASSERT_TRUE(configurator.reloadConfigData());
    // Asked before the scope below exists, so this is the answer outside a launch.
    EXPECT_EQ(deniesAgain(*launched), c.deniedOutsideALaunch);
    qel::LaunchFacts facts;
    facts.pid = launched->pid;
    // Puts the facts in force until the end of this round of the loop. It needs a name, as an
    // unnamed object would be destroyed at once, and facts is declared first so that it outlives
    // the scope.
    const qel::LaunchFacts::Scope scope(facts);
    // Hides the fixture's log and starts after the first evaluation, so the count below covers the
    // evaluation within the launch.
    testing_support::LogCapture log;
    EXPECT_TRUE(deniesAgain(*launched));
    // The text stops at "its " because the reason that follows differs between digests and owners.
    // Exactly one line is expected for the launch.
    EXPECT_EQ(log->count("Denying process " + std::to_string(launched->pid) + " (" +
                         launched->fileInfo->path() + "): its "),
              1u);
  }
}

// A filter whose pattern is missing matches nothing, with its line: an absent pattern is
// never the empty one, which every text contains and every regular expression finds.
TEST_F(FilterKindsTest, AFilterWithoutItsPatternMatchesNothing) {
  auto bundled = process(executable, 1501, {executable.string(), "--Flag", "x"});
  ASSERT_TRUE(bundled);
  const auto sourced = root / "/opt/tools/downloaded";
  testing_support::writeFile(sourced, "#!/bin/sh\n");
  // The length is that of the address without its terminating null: 21 characters. The record is
  // made after this call, so it describes a file that already has an origin.
  if (::setxattr(sourced.c_str(), "user.xdg.origin.url", "https://example.com/f", 21, 0) != 0)
    GTEST_SKIP() << "The temporary folder's file system keeps no user extended attributes.";
  auto downloaded = process(sourced, 1501);
  ASSERT_TRUE(downloaded);
  // Leaves the comparison in place and puts an XML comment where its value would be, so the
  // element exists but holds no text.
  const auto comparison = [](std::string_view by) {
    return fmt::format(
        "<InfoBundleIdentifier><a:c>{}</a:c><!-- no value --></InfoBundleIdentifier>", by);
  };
  // No expected answer is listed, as none of the rows may match. The NotEquals and DoesNotContain
  // rows would be easy to get wrong: the bundle's identifier differs from an empty value, so
  // treating the missing value as empty would deny.
  const struct {
    std::string type;
    std::string body;
    qel::QELProcInfo* process;
  } cases[] = {
      {"CommandlineFilterContract", "<Option>0</Option>", bundled.get()},
      {"CommandlineFilterContract", "<Option>1</Option>", bundled.get()},
      {"CommandlineFilterContract", "<Option>2</Option>", bundled.get()},
      {"DownloadSourceFilterContract", "<CompareOption>1</CompareOption>", downloaded.get()},
      {"DownloadSourceFilterContract", "<CompareOption>2</CompareOption>", downloaded.get()},
      // A comparison whose value is no text (here a comment) has none.
      {"AppBundleFilterContract", comparison("Contains"), bundled.get()},
      {"AppBundleFilterContract", comparison("Regex"), bundled.get()},
      {"AppBundleFilterContract", comparison("NotEquals"), bundled.get()},
      {"AppBundleFilterContract", comparison("DoesNotContain"), bundled.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    // Cleared for each row, so the line found below was written by this filter and not by an
    // earlier one. The line also tells a filter that refused to compare from one that compared and
    // failed.
    log->clear();
    EXPECT_FALSE(denies(c.type, c.body, *c.process));
    EXPECT_TRUE(log->contains("NOMATCH: Required input strings"));
  }
}

TEST_F(FilterKindsTest, OwnersAndOriginsOfFiles) {
  auto plain = process(script, 1502);
  ASSERT_TRUE(plain);
  // An ordinary user may not give a file away, so without root the whole test is skipped, the
  // origin checks included.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "Setting a file's owner needs root; the owner filter is not tested.";
  }
  // The record already exists at this point; the owner filter is expected to go by the file's
  // owner on disk.
  ASSERT_EQ(::chown(script.c_str(), 1502, 1600), 0);
  EXPECT_TRUE(denies("FileOwnerUnixFilterContract",
                     "<OwnerAccounts>" + account(false, false, true, 1502) + "</OwnerAccounts>",
                     *plain));
  EXPECT_FALSE(denies("FileOwnerUnixFilterContract",
                      "<OwnerAccounts>" + account(false, false, true, 1501) + "</OwnerAccounts>",
                      *plain));
  // A domain account ends the owner pass; the group pass still runs.
  EXPECT_TRUE(denies("FileOwnerUnixFilterContract",
                     "<OwnerAccounts>" + account(true, false, false, 1) +
                         account(false, false, true, 1502) + "</OwnerAccounts><GroupAccounts>" +
                         account(false, true, true, 1600) + "</GroupAccounts>",
                     *plain));
  // The group does match, and the negation turns that match into a refusal.
  EXPECT_FALSE(denies("FileOwnerUnixFilterContract",
                      "<IsNegativeMatch>true</IsNegativeMatch><GroupAccounts>" +
                          account(false, true, true, 1600) + "</GroupAccounts>",
                      *plain));

  if (::setxattr(script.c_str(), "user.xdg.origin.url", "https://downloads.example.com/run-me", 36,
                 0) != 0)
    GTEST_SKIP() << "The temporary folder keeps no user extended attributes.";
  // Made anew once the origin is stored on the file.
  auto downloaded = process(script, 1502);
  // Option 1 is content with a part of the origin and ignores case.
  EXPECT_TRUE(denies("DownloadSourceFilterContract",
                     "<Host>Downloads.Example.com</Host><CompareOption>1</CompareOption>",
                     *downloaded));
  // Option 0 compares with the whole origin, so the host name alone is not enough.
  EXPECT_FALSE(denies("DownloadSourceFilterContract",
                      "<Host>downloads.example.com</Host><CompareOption>0</CompareOption>",
                      *downloaded));
  EXPECT_TRUE(
      denies("DownloadSourceFilterContract", "<ExistenceCheck>true</ExistenceCheck>", *downloaded));
}

// Compiled patterns are remembered by their text, shared and per thread: a policy set that
// replaces a pattern is matched with the new one on every thread, and a pattern that comes back
// matches as it did.
TEST_F(FilterKindsTest, PatternsOfAReplacedPolicySetAreMatchedAnewOnEveryThread) {
  auto plain = process(script, 1502);
  ASSERT_TRUE(plain);
  // Each call starts a new thread, whose own memory of compiled patterns is empty. The join comes
  // before the result is read, so the two threads do not touch it at the same time.
  const auto deniedOnAnotherThread = [&] {
    bool denied = false;
    std::thread([&] { denied = deniesAgain(*plain); }).join();
    return denied;
  };
  struct Case {
    std::string_view pattern;
    bool denied;
  };
  // The first pattern returns after another has replaced it, which would expose an answer kept for
  // the wrong pattern. The one without its closing parenthesis cannot be compiled and counts as no
  // match, and the upper-case one shows that case is ignored.
  const Case cases[] = {{"(^run-me$)", true}, {"(^other$)", false}, {"(^run-me$)", true},
                        {"(^run-$", false},   {"(^RUN-ME$)", true}, {"(^other$)", false}};
  // Three answers per pattern: just after the reload, again on this thread, and on a new thread.
  for (const auto& c : cases) {
    EXPECT_EQ(denies("FileSpecificationFilterContract",
                     fmt::format("<FileSpec>{}</FileSpec>", c.pattern), *plain),
              c.denied)
        << c.pattern;
    EXPECT_EQ(deniesAgain(*plain), c.denied) << c.pattern;
    EXPECT_EQ(deniedOnAnotherThread(), c.denied) << c.pattern;
  }
  // Tells the broken pattern from one that compiled and did not match.
  EXPECT_TRUE(log->contains("NOMATCH: Regex rule (^run-$ failed with error:"));
}

// Every download filter of a set decides on the file's origins, read once per evaluation; a
// file without origins is said so once per evaluation and file, as a debug line.
TEST_F(FilterKindsTest, EveryDownloadFilterOfAnEvaluationDecidesOnTheOrigins) {
  const auto fetchedFile = root / "/opt/tools/fetched";
  testing_support::writeFile(fetchedFile, "#!/bin/sh\n");
  const std::string origin = "https://Downloads.Example.com/fetched";
  const std::string referrer = "https://www.example.org/page";
  if (::setxattr(fetchedFile.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0) !=
          0 ||
      ::setxattr(fetchedFile.c_str(), "user.xdg.referrer.url", referrer.data(), referrer.size(),
                 0) != 0)
    GTEST_SKIP() << "The temporary folder keeps no user extended attributes.";

  struct Case {
    std::string_view body;
    bool matchesTheOrigins;
  };
  // Both addresses of the file count. Option 0 wants a whole address, 1 a part, 2 a regular
  // expression, and the unknown option 7 is expected to match nothing even though the host is
  // right.
  const Case cases[] = {
      {"<Host>downloads.example.com</Host><CompareOption>1</CompareOption>", true},
      {"<Host>https://downloads.example.com/fetched</Host><CompareOption>0</CompareOption>", true},
      {"<Host>downloads.example.com</Host><CompareOption>0</CompareOption>", false},
      {"<Host>WWW.Example.ORG</Host><CompareOption>1</CompareOption>", true},
      {"<Host>(^https://www\\.example\\.org/)</Host><CompareOption>2</CompareOption>", true},
      {"<Host>(example\\.net)</Host><CompareOption>2</CompareOption>", false},
      {"<ExistenceCheck>true</ExistenceCheck>", true},
      {"<Host>downloads.example.com</Host><CompareOption>7</CompareOption>", false},
  };
  std::vector<Item> items;
  std::vector<std::string> policies;
  std::set<std::string> matching;
  // Row 0 becomes filter DS0 and policy PDS0, and so on. Unlike in denies(), the policies are
  // loaded together, so that one evaluation asks several download filters about the same file.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto filter = fmt::format("DS{}", i);
    policies.push_back("P" + filter);
    items.push_back(item("DownloadSourceFilterContract", filter, std::string(cases[i].body)));
    items.push_back(policy(policies.back(), policies.back(), static_cast<int>(i),
                           denyIf("PositiveFileFilterIds", {filter})));
    if (cases[i].matchesTheOrigins) matching.insert(policies.back());
  }
  database().add(items);
  ASSERT_TRUE(reload(policies));
  const auto appliedTo = [&](qel::QELProcInfo& process) {
    std::set<std::string> applied;
    const auto result = evaluator.evaluatePoliciesForProc(process);
    EXPECT_TRUE(result);
    // Keeps the policies applied in pass 1, so entries from other passes cannot blur the
    // comparison.
    if (result)
      for (const auto& entry : result->appliedPolicies())
        if (entry.pass == 1) applied.insert(entry.policy->ItemId);
    return applied;
  };
  auto fetched = process(fetchedFile, 1502);
  ASSERT_TRUE(fetched);
  // Comparing whole sets catches a policy that applied wrongly as well as one that is missing.
  EXPECT_EQ(appliedTo(*fetched), matching);

  // The line looked for below is a debug line, so debug output has to be on before the evaluations
  // run; the last line of the test sets it back.
  qel::configureLogMessageForTesting({"qeld", "--debug"});
  auto plain = process(script, 1502);
  ASSERT_TRUE(plain);
  const auto line =
      fmt::format("contains no metadataItemWhereFroms for file '{}'.", script.string());
  // After the first evaluation the count must be 1 and after the second 2: one line per
  // evaluation, however many of the eight filters asked.
  for (std::size_t evaluation = 1; evaluation <= 2; ++evaluation) {
    EXPECT_TRUE(appliedTo(*plain).empty());
    EXPECT_EQ(log->count(line), evaluation);
  }
  // Written at the default level: not an error.
  for (const auto& written : log->lines()) {
    if (written.message.find("metadataItemWhereFroms") == std::string::npos) continue;
    EXPECT_EQ(written.level, platform::LogLevel::Default) << written.message;
  }
  qel::configureLogMessageForTesting({"qeld"});
}

// What filters read of the file system is read once per evaluation: the next evaluation of
// the same record sees a file created, removed or given to another owner meanwhile.
TEST_F(FilterKindsTest, FileChangesBetweenEvaluationsOfOneRecordAreSeen) {
  auto plain = process(script, 1502);
  ASSERT_TRUE(plain);
  const auto marker = root / "/opt/marker";
  EXPECT_FALSE(denies("FileExistenceFilterContract", "<FilePath>" + marker.string() + "</FilePath>",
                      *plain));
  testing_support::writeFile(marker, "x");
  // The record and the policy set are unchanged since the line above; only the file on disk is
  // new. An answer kept from the last evaluation would fail here.
  EXPECT_TRUE(deniesAgain(*plain));
  std::filesystem::remove(marker);
  EXPECT_FALSE(deniesAgain(*plain));

  // Placed after the existence checks, so those still run without root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "Setting a file's owner needs root; the owner change is not tested.";
  }
  ASSERT_EQ(::chown(script.c_str(), 1502, 1600), 0);
  EXPECT_TRUE(denies("FileOwnerUnixFilterContract",
                     "<OwnerAccounts>" + account(false, false, true, 1502) + "</OwnerAccounts>",
                     *plain));
  // The filter loaded just before wants owner 1502, so this change has to turn its answer round
  // without a reload.
  ASSERT_EQ(::chown(script.c_str(), 1501, 1600), 0);
  EXPECT_FALSE(deniesAgain(*plain));
}

TEST_F(FilterKindsTest, ParentAndSecondaryFiles) {
  // The parent: this test program, read from /proc.
  auto parent = qel::QELProcInfo::initWithProcessId(::getpid(), 1, std::nullopt);
  // Fatal, because the lines below write through the pointer.
  ASSERT_TRUE(parent);
  parent->uid = 1501;
  parent->gid = 20;
  // Makes this edited record the one known for the test program's own process id, before the child
  // that is to find it as its parent is created.
  qel::QELProcInfo::setKnownProcessInfoForPid(::getpid(), parent);
  const auto parentFolder = parent->fileInfo->directory();
  // The tool's path is made relative to the current folder, which is the parent's folder too, as
  // the parent is this program. The option before it and the missing file after it must not keep
  // the tool from being found.
  auto child = process(
      script, 1502,
      {script.string(), "-r", std::filesystem::relative(executable).string(), "/nonexistent/file"});
  ASSERT_TRUE(child);
  // Filters that other filters refer to by id. They have to be in the database before denies()
  // reloads.
  database().add({item("FileSpecificationFilterContract", "PARENTFOLDER",
                       "<FilePath>" + parentFolder + "</FilePath>"),
                  item("MachOHeaderFilterContract", "MACHO",
                       "<FileType><a:string>f298c7c2-505b-4c69-8cad-4f7ad8054f58</a:string>"
                       "<a:string>2</a:string></FileType>")});
  EXPECT_TRUE(denies("ParentProcessFilterContract",
                     contract_tests::idList("IncludeFilterIds", {"PARENTFOLDER"}), *child));
  // The same folder filter in the excluding list: the parent matches it, so the policy must not
  // apply.
  EXPECT_FALSE(denies("ParentProcessFilterContract",
                      contract_tests::idList("ExcludeFilterIds", {"PARENTFOLDER"}), *child));
  // A relative argument is found from the parent's working folder.
  EXPECT_TRUE(denies("SecondaryFileFilterContract", contract_tests::idList("FilterIds", {"MACHO"}),
                     *child));
  // Here the only argument is an option, which names no file to ask about.
  auto noFiles = process(script, 1502, {script.string(), "-x"});
  EXPECT_FALSE(denies("SecondaryFileFilterContract", contract_tests::idList("FilterIds", {"MACHO"}),
                      *noFiles));
  // The known records are shared by the whole program, so the parent is taken out again before
  // later tests look up the same process id.
  qel::QELProcInfo::processDidExitWithId(::getpid());
}

}  // namespace
