/*
 * Checks an index that narrows the policies asked at a launch, by holding it against a plain walk
 * over the same policies. One test compares its candidates with fixed sets; a larger one runs many
 * policy shapes against several launches and demands the same applied policies and the same log
 * lines. The rest check when facts are read, that a reload replaces the index, and that new files
 * are noticed. Policies are added to the database and count once reload() has loaded their ids.
 * The index returns positions in a snapshot's sorted list, so they mean something only together
 * with that snapshot.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "enforcement/policy/evaluation/LaunchPolicyIndex.h"
#include "enforcement/policy/evaluation/tests/EvaluationFixture.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "platform/log/CaptureLogSink.h"
#include "platform/log/LogSystem.h"

namespace {

using contract_tests::idList;

// Collects the ids of the policies a test adds, so that one reload can enable them and the loaded
// count can be compared with the number added.
class LaunchPolicyIndexTest : public evaluation_tests::EvaluationFixture {
 protected:
  // A filter item and a policy of the given priority naming it in the list.
  void addPolicy(const std::string& id, int priority, const std::string& lists,
                 std::vector<Item> filters = {}) {
    // The policy goes in with the filters it names, in a single call, so neither is in the
    // database without the other.
    filters.push_back(policy(id, id, priority, lists));
    database().add(filters);
    ids_.push_back(id);
  }
  // The filter kind used for folders, names and patterns alike; the body decides which of them is
  // tested.
  static Item spec(const std::string& id, const std::string& body) {
    return item("FileSpecificationFilterContract", id, body);
  }

  std::vector<std::string> ids_;
};

// Every policy the walk would find applying is a candidate, candidates come in evaluation
// order, and policies whose first test is a folder, name, pattern or hash that the file does not
// have are left out; all others stay.
TEST_F(LaunchPolicyIndexTest, CandidatesHoldEveryApplyingPolicyInOrder) {
  const auto tools = root / "opt/tools";
  const auto runMe = tools / "run-me";
  const auto archive = tools / "sub/archive.tar.gz";
  const auto other = root / "usr/bin/other";
  // The three files differ in folder, depth and ending, so that each lookup has a file it fits and
  // one it does not.
  for (const auto& file : {runMe, archive, other}) testing_support::writeFile(file, "#!/bin/sh\n");
  const auto toolsFolder = tools.string() + "/";
  // A SHA-1 digest has 20 bytes and takes 28 characters in Base64, so this short entry equals no
  // file's digest and the filters using it do not match.
  const auto sha1 =
      "<Sha1Hashes><a:string>AAAA</a:string></Sha1Hashes>"
      "<IsIncludeFilter>true</IsIncludeFilter>";
  database().add({item("DenyExecuteContract", "DENY")});

  // Priorities give the evaluation order; ids say what each policy tests.
  addPolicy("folder", 1, denyIf("PositiveFileFilterIds", {"f1"}),
            {spec("f1", "<FilePath>" + tools.string() + "</FilePath>")});
  // Expected for run-me and for the archive one folder further down, as subdirectories count here;
  // the policy before it expects the exact folder.
  addPolicy("below", 2, denyIf("PositiveFileFilterIds", {"f2"}),
            {spec("f2", "<FilePath>" + (root / "opt").string() +
                            "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>")});
  // The upper-case spelling must still find run-me, so the lookup by name has to ignore case.
  addPolicy("names", 3, denyIf("PositiveFileFilterIds", {"f3"}),
            {spec("f3", "<FileSpec>RUN-ME;zz</FileSpec>")});
  addPolicy("ending", 4, denyIf("PositiveFileFilterIds", {"f4"}),
            {spec("f4", "<FileSpec>.nothing;.gz</FileSpec>")});
  // The name archive.tar.gz ends in .gz and in .tar.gz. Both policies have to be found, so looking
  // up the last ending alone would lose this one.
  addPolicy("longEnding", 5, denyIf("PositiveFileFilterIds", {"f5"}),
            {spec("f5", "<FileSpec>.tar.gz</FileSpec>")});
  addPolicy("pattern", 6, denyIf("PositiveFileFilterIds", {"f6"}),
            {spec("f6", "<FileSpec>(^run)</FileSpec>")});
  // The mandatory folder is the first test, and the hash after it matches nothing. The policy is
  // therefore a candidate for the file in usr/bin although it does not apply there: candidates may
  // be too many but not too few.
  addPolicy("mandatoryFolder", 7,
            idList("ManditoryFilterIds", {"f7"}) + denyIf("PositiveFileFilterIds", {"h7"}),
            {spec("f7", "<FilePath>" + (root / "usr/bin").string() + "</FilePath>"),
             item("FileHashFilterContract", "h7", sha1)});
  // The folder part fails for all three files, but another kind of positive filter stands beside
  // it, so the folder alone may not rule the policy out.
  addPolicy(
      "mixedPositives", 8, denyIf("PositiveFileFilterIds", {"f8", "h8"}),
      {spec("f8", "<FilePath>/elsewhere</FilePath>"), item("FileHashFilterContract", "h8", sha1)});
  addPolicy("noFilters", 9, denyIf("PositiveFileFilterIds", {}));
  // The additional drive type test keeps this filter from being settled by its folder, so the
  // policy stays among those asked.
  addPolicy("drives", 10, denyIf("PositiveFileFilterIds", {"f10"}),
            {spec("f10", "<FilePath>/elsewhere</FilePath><DriveTypes>8</DriveTypes>")});
  // The same folder as the first policy but in stage 2, where it is the only policy, so it must
  // turn up there and not in stage 1.
  addPolicy("stage2", 11,
            denyIf("PositiveFileFilterIds", {"f11"}) + "<Stage2Processing>true</Stage2Processing>",
            {spec("f11", "<FilePath>" + tools.string() + "</FilePath>")});
  // A negative filter that does not match leaves the policy open, so a folder that does not fit is
  // no reason to leave it out.
  addPolicy("negativeOnly", 12, denyIf("NegativeFileFilterIds", {"f12"}),
            {spec("f12", "<FilePath>/elsewhere</FilePath>")});
  // The folder pattern fits none of the three files, so no row below lists this policy.
  addPolicy("patternFolder", 13, denyIf("PositiveFileFilterIds", {"f13"}),
            {spec("f13", "<FilePath>(/nowhere/)</FilePath><FileSpec>zz</FileSpec>")});
  // The hash comes first among the mandatory filters and matches none of the files, which is why
  // the policy is missing from all expected sets.
  addPolicy("hashFirst", 14,
            idList("ManditoryFilterIds", {"h14", "f14"}) + denyIf("PositiveFileFilterIds", {}),
            {item("FileHashFilterContract", "h14", sha1),
             spec("f14", "<FilePath>/elsewhere</FilePath>")});
  // Still a candidate for run-me although the name zz does not fit: the folder is enough to keep
  // it, and the name is left for the policy itself to test.
  addPolicy("folderAndName", 15, denyIf("PositiveFileFilterIds", {"f15"}),
            {spec("f15", "<FilePath>" + tools.string() + "</FilePath><FileSpec>zz</FileSpec>")});
  ASSERT_TRUE(reload(ids_));
  // Held in a variable because the list below is a reference into it.
  const auto snapshot = current.snapshot();
  const auto& policies = snapshot->sortedApplicablePolicies;
  // A policy that failed to load would otherwise just be missing from the sets below, with nothing
  // to say why.
  ASSERT_EQ(policies.size(), ids_.size());
  const qel::LaunchPolicyIndex index(policies);

  // Policies whose first test gives nothing to look up. They have to be among the stage 1
  // candidates for any file.
  const std::set<std::string> always = {"mixedPositives", "noFilters", "drives", "negativeOnly"};
  struct Case {
    std::filesystem::path file;
    std::set<std::string> indexed;  // stage 1, besides those always asked
  };
  const std::vector<Case> cases = {
      {runMe, {"folder", "below", "names", "pattern", "folderAndName"}},
      {archive, {"below", "ending", "longEnding"}},
      {other, {"mandatoryFolder"}},
  };
  for (const auto& [file, indexed] : cases) {
    SCOPED_TRACE(file.string());
    auto record = process(file);
    ASSERT_TRUE(record);
    // The index is asked once per stage, and a policy belongs to one of the two.
    for (const bool stage2 : {false, true}) {
      const auto candidates = index.candidates(stage2, *record);
      // Sorting alone would let equal neighbours pass, and the next check rules those out.
      // Together they demand strictly rising positions, which keeps evaluation order and asks no
      // policy twice.
      EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
      EXPECT_EQ(std::adjacent_find(candidates.begin(), candidates.end()), candidates.end());
      std::set<std::string> found;
      for (const auto position : candidates) found.insert(policies[position]->ItemId);
      // Stage 2 starts from an empty set, as the policies always asked are all in stage 1.
      auto expected = stage2 ? std::set<std::string>{} : always;
      if (!stage2) expected.insert(indexed.begin(), indexed.end());
      if (stage2 && file == runMe) expected.insert("stage2");
      EXPECT_EQ(found, expected) << (stage2 ? "stage 2" : "stage 1");

      // The walk over every policy of the stage finds nothing the index left out.
      for (const auto position : index.allOfStage(stage2)) {
        // The second argument is false to ask about the process itself and not its parent.
        // Candidates that do not apply are fine; a policy that applies without being a candidate
        // is what this loop looks for.
        if (!policies[position]->doesPolicyApply(*record, false)) continue;
        EXPECT_TRUE(found.contains(policies[position]->ItemId)) << policies[position]->ItemId;
      }
    }
  }
}

// The flags come in the order domain, group, local, and fmt writes them as true or false.
// indexedAccount(false, true, true, 1600) stands for the local group 1600.
std::string indexedAccount(bool domain, bool group, bool local, int id) {
  return fmt::format(
      "<a:Account><a:d>{}</a:d><a:g>{}</a:g><a:l>{}</a:l><a:id>{}</a:id></a:Account>", domain,
      group, local, id);
}
// Takes a vector, so lists put together at run time, such as the script's digests, can be passed
// too. The values are not escaped for XML.
std::string strings(std::string_view element, const std::vector<std::string>& values) {
  std::string list = fmt::format("<{}>", element);
  for (const auto& value : values) list += fmt::format("<a:string>{}</a:string>", value);
  return list + fmt::format("</{}>", element);
}

// The lines filters write (those of the evaluator itself have their own category).
std::vector<std::string> filterLines(const platform::CaptureLogSink& sink) {
  std::vector<std::string> lines;
  // The plain walk below asks the policies directly and not through the evaluator, so lines of the
  // evaluator's own would appear on one side only and spoil the comparison.
  for (const auto& line : sink.lines())
    if (line.category == "default") lines.push_back(line.message);
  return lines;
}

// Every shape of policy against launches of several files, users and command lines, in both
// stages, for the process and through its parent: the evaluation with the index applies the
// same policies in the same passes and writes the same filter lines as the plain walk over
// every policy, and shapes whose first test can be looked up are left out of some pass.
TEST_F(LaunchPolicyIndexTest, EveryShapeAnswersAsThePlainWalk) {
  const auto script = root / "opt/tools/run-me";
  testing_support::writeFile(script, "#!/bin/sh\necho run\n");
  const auto app = root / "Applications/Tool.app";
  const auto tool = app / "Contents/MacOS/Tool";
  testing_support::writeFile(
      tool, testing_support::readFile(std::filesystem::path(ZV_MACHO_FILES_DIR) / "hello-arm64"));
  testing_support::writeFile(
      app / "Contents/Info.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.example.tool</string>"
      "<key>CFBundleExecutable</key><string>Tool</string></dict></plist>");
  const auto downloadedFile = root / "opt/downloads/fetched";
  testing_support::writeFile(downloadedFile, "#!/bin/sh\necho fetched\n");
  // Where the file system keeps no user attributes, the download has no origins either.
  ::setxattr(downloadedFile.c_str(), "user.xdg.origin.url", "https://Downloads.Example.com/fetched",
             37, 0);
  // Its record is made while it exists and the file is removed afterwards, so digest and owner
  // filters meet a file they can no longer read.
  const auto vanishedFile = root / "opt/tools/vanished";
  testing_support::writeFile(vanishedFile, "#!/bin/sh\necho gone\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(script.c_str(), 1502, 1600), 0);
  }
  struct stat owner {};
  // The owner filters below are built from what the file really has. Without root the chown above
  // is skipped, and the test then works with the owner of whoever runs it.
  ASSERT_EQ(::stat(script.c_str(), &owner), 0);

  // The parent of every process: the bundled tool, run by bob.
  auto parent = qel::QELProcInfo::initWithProcessId(::getpid(), 1, tool.string());
  ASSERT_TRUE(parent);
  // Bob's id and not alice's, so account policies give different answers for the process and its
  // parent in most launches.
  parent->uid = 1502;
  parent->gid = 20;
  // The capital in --Serve is there for the shape that looks for the pattern (serve).
  parent->Commandline = tool.string() + " --Serve";
  // Registered before the launches are made, so that getParentProcInfo() finds this record under
  // the test program's process id.
  qel::QELProcInfo::setKnownProcessInfoForPid(::getpid(), parent);

  struct Launch {
    std::string name;
    std::shared_ptr<qel::QELProcInfo> record;
  };
  // Chosen so that a shape which can be looked up meets launches it fits and launches it does not:
  // three users, the script, the tool, a download and a file that will be gone.
  std::vector<Launch> launches = {
      {"alice runs the script", process(script, 1501, {script.string(), "--Flag", "x"})},
      {"bob runs the tool", process(tool, 1502)},
      {"root runs the script", process(script, 0)},
      {"alice runs a download", process(downloadedFile, 1501)},
      {"bob runs a vanished file", process(vanishedFile, 1502)},
  };
  for (const auto& launch : launches) ASSERT_TRUE(launch.record) << launch.name;
  // Removed after all records have been checked, since a record could not be made from a missing
  // file's contents.
  std::filesystem::remove(vanishedFile);

  // The script's digests as policies list them.
  auto& scriptFile = *launches[0].record->fileInfo;
  const auto sha1 = qel::QELHelperMethods::base64StringFromHex(scriptFile.SHA1().value_or(""));
  // Digests of three algorithms in one list. The helper below puts them under the SHA-256 id
  // together, whichever algorithm made them.
  std::vector<std::string> digests;
  for (const auto& hex : {scriptFile.MD5(), scriptFile.SHA1(), scriptFile.SHA256()})
    digests.push_back(qel::QELHelperMethods::base64StringFromHex(hex.value_or("")));
  const auto pooled = [](const std::vector<std::string>& hashes) {
    return "<IsIncludeFilter>true</IsIncludeFilter><Hashes><a:h><a:id>" +
           std::string(qel::QELFileInfo::kSHA256) + "</a:id>" + strings("a:list", hashes) +
           "</a:h></Hashes>";
  };
  const auto ownerAccounts = [](const std::string& accounts) {
    return "<OwnerAccounts>" + accounts + "</OwnerAccounts>";
  };
  const auto groupAccounts = [](const std::string& accounts) {
    return "<GroupAccounts>" + accounts + "</GroupAccounts>";
  };
  // With all set, each name listed has to be the user's. A process has one user, so bob and alice
  // together can apply to no launch.
  const auto names = [](const std::vector<std::string>& accounts, bool all = false) {
    return strings("SpecificLocalAccountNames", accounts) +
           (all ? "<IsAllRequired>true</IsAllRequired>" : "");
  };
  // Option 0 compares the whole line, 1 looks for a part and 2 takes a regular expression; the
  // host helper below uses the same numbers.
  const auto commandline = [](const std::string& text, int option) {
    return fmt::format("<Commandline>{}</Commandline><Option>{}</Option>", text, option);
  };
  const auto host = [](const std::string& text, int option) {
    return fmt::format("<Host>{}</Host><CompareOption>{}</CompareOption>", text, option);
  };
  const auto fileType = [](int type) {
    return fmt::format(
        "<FileType><a:string>f298c7c2-505b-4c69-8cad-4f7ad8054f58</a:string><a:string>{}"
        "</a:string></FileType>",
        type);
  };
  // Cast because the account helper takes plain integers.
  const int uid = static_cast<int>(owner.st_uid), gid = static_cast<int>(owner.st_gid);
  // Every day from `begin` to `end`.
  const auto daily = [](const std::string& begin, const std::string& end) {
    // Seven equal days, so the weekday of the run has no influence. Called with PT23H59M and PT0H
    // the span begins after it ends, which gives a filter that does not match at any time of day.
    std::string days;
    for (int day = 0; day < 7; ++day)
      days += "<a:s><a:b>" + begin + "</a:b><a:e>" + end + "</a:e></a:s>";
    return "<WeekTimeSpan><DayTimeSpans>" + days +
           "</DayTimeSpans><IsSameForAll>true</IsSameForAll></WeekTimeSpan>";
  };

  struct Filter {
    std::string type;
    std::string body;
  };
  // A policy described by its filters alone. The stage and whether it covers non-interactive
  // processes are added later by the variants.
  struct Shape {
    std::string name;
    // All of these have to match, and they are asked before the positive ones, so the first of
    // them is the one the index can look up.
    std::vector<Filter> mandatory;
    // One match is enough here, so leaving the policy out requires ruling out every filter in the
    // list.
    std::vector<Filter> positive;
    // Checked in both directions at the end of the test: a shape marked false must not be left
    // out, and one marked true must have been left out at least once.
    bool leftOut;  // of some pass: its first test is looked up, and some launch fails it
  };
  const std::string hashType = "FileHashFilterContract", ownerType = "FileOwnerUnixFilterContract",
                    userType = "UserContextUnixFilterContract",
                    lineType = "CommandlineFilterContract",
                    sourceType = "DownloadSourceFilterContract",
                    bundleType = "AppBundleFilterContract", machType = "MachOHeaderFilterContract",
                    specType = "FileSpecificationFilterContract",
                    timeType = "TimeOfDayFilterContract",
                    existenceType = "FileExistenceFilterContract";
  // Whether a shape can be looked up depends on how its tests combine. Two account lists, alice or
  // bob, ask about one fact and can be; owner or alice asks about two and stays. Negations stay as
  // well. The unclosed pattern has to be asked each time, because its filter writes a line that
  // the plain walk writes too. A positive list with one filter that can never match, such as never
  // or owner, depends on the other filter.
  const std::vector<Shape> shapes = {
      {"sha1 listed",
       {},
       {{hashType,
         "<IsIncludeFilter>true</IsIncludeFilter>" + strings("Sha1Hashes", {"AAAA", sha1})}},
       true},
      {"sha1 not listed",
       {},
       {{hashType, "<IsIncludeFilter>true</IsIncludeFilter>" + strings("Sha1Hashes", {"AAAA"})}},
       true},
      {"sha1 excluded", {}, {{hashType, strings("Sha1Hashes", {sha1})}}, false},
      {"no hashes", {}, {{hashType, "<IsIncludeFilter>true</IsIncludeFilter>"}}, true},
      {"digest pooled", {}, {{hashType, pooled(digests)}}, true},
      {"digest not pooled", {}, {{hashType, pooled({"BBBB"})}}, true},
      {"owner", {}, {{ownerType, ownerAccounts(indexedAccount(false, false, true, uid))}}, true},
      {"other owner",
       {},
       {{ownerType, ownerAccounts(indexedAccount(false, false, true, 4242))}},
       true},
      {"group", {}, {{ownerType, groupAccounts(indexedAccount(false, true, true, gid))}}, true},
      {"not the owner",
       {},
       {{ownerType, "<IsNegativeMatch>true</IsNegativeMatch>" +
                        ownerAccounts(indexedAccount(false, false, true, 4242))}},
       false},
      {"domain owner",
       {},
       {{ownerType, ownerAccounts(indexedAccount(true, false, false, 1))}},
       false},
      {"group as owner",
       {},
       {{ownerType, ownerAccounts(indexedAccount(false, true, true, gid))}},
       false},
      {"remote owner only",
       {},
       {{ownerType, ownerAccounts(indexedAccount(false, false, false, uid))}},
       true},
      {"no owners", {}, {{ownerType, ""}}, true},
      {"executable", {}, {{machType, fileType(2)}}, true},
      {"other file type", {}, {{machType, fileType(1)}}, true},
      {"alice", {}, {{userType, names({"ALICE"})}}, true},
      {"bob or carol", {}, {{userType, names({"carol", "Bob"})}}, true},
      {"bob and alice", {}, {{userType, names({"bob", "alice"}, true)}}, true},
      {"not alice",
       {},
       {{userType, "<IsNegativeMatch>true</IsNegativeMatch>" + names({"alice"})}},
       false},
      {"staff member", {}, {{userType, strings("SpecificLocalGroupNames", {"staff"})}}, false},
      {"no accounts", {}, {{userType, ""}}, true},
      {"command line", {}, {{lineType, commandline(script.string() + " --FLAG x", 0)}}, true},
      {"command line part", {}, {{lineType, commandline("--flag", 1)}}, true},
      {"any command line", {}, {{lineType, commandline("", 1)}}, false},
      {"command line pattern", {}, {{lineType, commandline("(serve)", 2)}}, false},
      {"unknown comparison", {}, {{lineType, commandline("x", 7)}}, true},
      {"host", {}, {{sourceType, host("https://downloads.example.com/fetched", 0)}}, true},
      {"host part", {}, {{sourceType, host("EXAMPLE.com", 1)}}, true},
      {"other host", {}, {{sourceType, host("elsewhere.example", 1)}}, true},
      {"any origin", {}, {{sourceType, "<ExistenceCheck>true</ExistenceCheck>"}}, true},
      {"host pattern", {}, {{sourceType, host("(example)", 2)}}, false},
      {"bundle", {}, {{bundleType, "<BundleName>TOOL</BundleName>"}}, true},
      {"bundle with ending", {}, {{bundleType, "<BundleName>tool.app</BundleName>"}}, true},
      {"file as bundle", {}, {{bundleType, "<BundleName>run-me</BundleName>"}}, true},
      {"bundle in folder",
       {},
       {{bundleType, "<BundleName>tool</BundleName><BundlePath>" + app.parent_path().string() +
                         "</BundlePath>"}},
       false},
      {"alice, then hash", {{userType, names({"alice"})}, {hashType, pooled(digests)}}, {}, true},
      {"hash, then owner",
       {{hashType, pooled(digests)},
        {ownerType, ownerAccounts(indexedAccount(false, false, true, uid))}},
       {},
       true},
      {"alice or bob", {}, {{userType, names({"alice"})}, {userType, names({"bob"})}}, true},
      {"never or owner",
       {},
       {{machType, fileType(1)},
        {ownerType, ownerAccounts(indexedAccount(false, false, true, uid))}},
       true},
      {"owner or alice",
       {},
       {{ownerType, ownerAccounts(indexedAccount(false, false, true, uid))},
        {userType, names({"alice"})}},
       false},
      {"name pattern", {}, {{specType, "<FileSpec>(^RUN-)</FileSpec>"}}, true},
      {"name pattern, none matching", {}, {{specType, "<FileSpec>(^zz-none$)</FileSpec>"}}, true},
      {"folder pattern", {}, {{specType, "<FilePath>(/opt/tools$)</FilePath>"}}, true},
      {"folder pattern and name",
       {},
       {{specType,
         "<FilePath>(/tools$)</FilePath>"
         "<FileSpec>vanished</FileSpec>"}},
       true},
      {"broken pattern", {}, {{specType, "<FileSpec>(unclosed</FileSpec>"}}, false},
      {"name patterns",
       {},
       {{specType, "<FileSpec>(^tool$)</FileSpec>"}, {specType, "<FileSpec>(fetch)</FileSpec>"}},
       true},
      {"name pattern or folder pattern",
       {},
       {{specType, "<FileSpec>(^tool$)</FileSpec>"},
        {specType, "<FilePath>(downloads)</FilePath>"}},
       false},
      {"name pattern, then hash",
       {{specType, "<FileSpec>(run)</FileSpec>"}, {hashType, pooled(digests)}},
       {},
       true},
      {"all day", {}, {{timeType, daily("PT0H", "PT23H59M")}}, false},
      {"script exists",
       {},
       {{existenceType, "<FilePath>" + script.string() + "</FilePath>"}},
       false},
      {"file missing",
       {},
       {{existenceType, "<FilePath>" + (root / "opt/none/flag").string() + "</FilePath>"}},
       true},
      {"relative path", {}, {{existenceType, "<FilePath>opt/tools</FilePath>"}}, true},
      {"never in the day", {}, {{timeType, daily("PT23H59M", "PT0H")}}, true},
      {"never in the day or alice",
       {},
       {{timeType, daily("PT23H59M", "PT0H")}, {userType, names({"alice"})}},
       false},
      {"folder or alice",
       {},
       {{"FileSpecificationFilterContract",
         "<FilePath>" + script.parent_path().string() + "</FilePath>"},
        {userType, names({"alice"})}},
       false},
  };

  // Each shape in stage 1 for every process, stage 1 for interactive ones only, and stage 2.
  struct Variant {
    std::string suffix;
    std::string body;
  };
  // The empty body of the second variant leaves out AppliesToAllProcesses, so the evaluation skips
  // that policy for a process that is not interactive.
  const std::vector<Variant> variants = {
      {"", "<AppliesToAllProcesses>true</AppliesToAllProcesses>"},
      {" (interactive)", ""},
      {" (stage 2)",
       "<AppliesToAllProcesses>true</AppliesToAllProcesses><Stage2Processing>true"
       "</Stage2Processing>"},
  };
  // Leads from a policy id back to its shape; three ids share one shape. The pointers stay good
  // because the list of shapes is constant.
  std::map<std::string, const Shape*> shapeOf;
  // Runs on across all shapes, so no two filters share an id.
  int filters = 0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    std::vector<Item> items;
    // Adds the filters of one list to items and returns their ids in the same order, which is the
    // order the policy names them in.
    const auto listOf = [&](const std::vector<Filter>& list) {
      std::vector<std::string> ids;
      for (const auto& filter : list) {
        ids.push_back(fmt::format("F{}", ++filters));
        items.push_back(item(filter.type, ids.back(), filter.body));
      }
      return ids;
    };
    const auto mandatory = listOf(shapes[i].mandatory);
    const auto positive = listOf(shapes[i].positive);
    std::string lists;
    for (const auto& [element, ids] : {std::pair("ManditoryFilterIds", mandatory),
                                       std::pair("PositiveFileFilterIds", positive)}) {
      // A shape without filters of a kind gets no element for it at all, not an empty one.
      if (ids.empty()) continue;
      lists += "<" + std::string(element) + ">";
      for (const auto& id : ids) lists += "<a:guid>" + id + "</a:guid>";
      lists += "</" + std::string(element) + ">";
    }
    for (const auto& variant : variants) {
      const auto id = shapes[i].name + variant.suffix;
      // The variants of a shape share its filters and its priority, i, so the order of shapes is
      // also the order of evaluation.
      items.push_back(
          policy(id, id, static_cast<int>(i),
                 lists + contract_tests::idList("ApplicationActionIds", {"DENY"}) + variant.body));
      ids_.push_back(id);
      shapeOf[id] = &shapes[i];
    }
    database().add(items);
  }
  database().add({item("DenyExecuteContract", "DENY")});
  ASSERT_TRUE(reload(ids_));
  const auto snapshot = current.snapshot();
  const auto& policies = snapshot->sortedApplicablePolicies;
  // Three policies per shape are expected; one that failed to load would weaken the comparison
  // without failing it.
  ASSERT_EQ(policies.size(), ids_.size());
  const qel::LaunchPolicyIndex index(policies);

  auto sink = std::make_shared<platform::CaptureLogSink>();
  // The sink is registered with the program-wide log system, so it has to be removed again before
  // the test ends.
  platform::LogSystem::addSink(sink);
  std::set<std::string> leftOut;
  for (const auto& [name, record] : launches) {
    SCOPED_TRACE(name);
    // The plain walk: every policy of each pass, in order, as the evaluator asks them.
    sink->clear();
    // Pairs of pass and policy id, in the order found, to be compared with the evaluator's list
    // entry by entry.
    std::vector<std::pair<int, std::string>> expected;
    {
      // One scope around all four passes, as in one evaluation: facts read in an early pass are
      // kept for the later ones. With a scope per pass they would be read again, and lines about
      // them could be written more often than the evaluator writes them.
      const qel::FilterFacts::Scope facts(snapshot);
      for (const int pass : {1, 2, 3, 4}) {
        // Passes 1 and 2 ask stage 1 for the process and then its parent; 3 and 4 do the same for
        // stage 2. Pass 4, for example, is even and above 2, so it is the parent in stage 2.
        const bool forParent = pass % 2 == 0, stage2 = pass > 2;
        const auto subject = forParent ? record->getParentProcInfo() : record;
        ASSERT_TRUE(subject);
        for (const auto position : index.allOfStage(stage2)) {
          const auto& policy = policies[position];
          // The subject is the parent in even passes, so whether it is interactive is asked of the
          // parent there.
          if (policy->AppliesToAllProcesses == 0 && !subject->isInteractiveProcess()) continue;
          // Takes the process record in either case; the flag turns the question to the parent.
          if (policy->doesPolicyApply(*record, forParent))
            expected.emplace_back(pass, policy->ItemId);
        }
      }
    }
    // Copied before the sink is cleared for the second run.
    const auto plainLines = filterLines(*sink);

    sink->clear();
    // Runs outside the scope above, so it cannot use the facts the plain walk has read.
    const auto result = evaluator.evaluatePoliciesForProc(*record);
    ASSERT_TRUE(result);
    std::vector<std::pair<int, std::string>> applied;
    for (const auto& entry : result->appliedPolicies())
      applied.emplace_back(entry.pass, entry.policy->ItemId);
    // Compares lists and not sets, so a policy applied in the right pass but the wrong order fails
    // too.
    EXPECT_EQ(applied, expected);
    // Holds the index to more than the right answers: a policy may be left out only if asking its
    // filters would have written nothing.
    EXPECT_EQ(filterLines(*sink), plainLines);

    // What the index leaves out never applies.
    for (const int pass : {1, 2, 3, 4}) {
      const bool forParent = pass % 2 == 0, stage2 = pass > 2;
      const qel::FilterFacts::Scope facts(snapshot);
      auto subject = forParent ? record->getParentProcInfo() : record;
      // Takes the subject itself, the parent's record in even passes, whereas doesPolicyApply()
      // below takes the process record and a flag.
      const auto candidates = index.candidates(stage2, *subject);
      EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
      for (const auto position : index.allOfStage(stage2)) {
        // The binary search relies on the order checked two lines above.
        if (std::binary_search(candidates.begin(), candidates.end(), position)) continue;
        const auto& id = policies[position]->ItemId;
        // Gathered over all launches and passes, because a shape needs to be left out just once to
        // count.
        leftOut.insert(id);
        EXPECT_TRUE(shapeOf[id]->leftOut) << id << " left out of pass " << pass;
        EXPECT_FALSE(policies[position]->doesPolicyApply(*record, forParent)) << id;
      }
    }
  }
  platform::LogSystem::removeSink(sink);
  qel::QELProcInfo::processDidExitWithId(::getpid());
  // The first variant has no suffix, so a shape's name is also the id of its stage 1 policy for
  // all processes, and that is the one looked up here. A shape marked true that is missing means
  // its lookup no longer works, even though the answers are right.
  for (const auto& shape : shapes)
    EXPECT_EQ(leftOut.contains(shape.name), shape.leftOut) << shape.name;
}

// A fact is read when the walk reaches the first policy that asks for it, not before: a policy
// that ends processing first spares the lines of the filters after it, and a fact that cannot
// be read leaves every filter of it to be asked and to say so.
TEST_F(LaunchPolicyIndexTest, AFactIsReadOnlyWhenTheWalkReachesItsFilters) {
  const auto file = root / "opt/tools/vanishing";
  testing_support::writeFile(file, "#!/bin/sh\n");
  // The two owner policies share one filter item, and its owner, 4242, is not what matters: the
  // file will be gone before anyone asks.
  database().add(
      {item("DenyExecuteContract", "DENY"),
       item("FileOwnerUnixFilterContract", "OWNER",
            "<OwnerAccounts>" + indexedAccount(false, false, true, 4242) + "</OwnerAccounts>"),
       item("UserContextUnixFilterContract", "ALICE-NAME",
            "<SpecificLocalAccountNames><a:string>alice</a:string>"
            "</SpecificLocalAccountNames>")});
  addPolicy("owner1", 2, denyIf("PositiveFileFilterIds", {"OWNER"}));
  addPolicy("owner2", 3, denyIf("PositiveFileFilterIds", {"OWNER"}));
  // Added last but with priority 1, so it is asked before the two owner policies. When it applies,
  // it ends the evaluation there.
  addPolicy(
      "alice", 1,
      denyIf("PositiveFileFilterIds", {"ALICE-NAME"}) + "<EndsProcessing>true</EndsProcessing>");
  ASSERT_TRUE(reload(ids_));
  auto sink = std::make_shared<platform::CaptureLogSink>();
  platform::LogSystem::addSink(sink);
  auto alice = process(file, 1501);
  auto bob = process(file, 1502);
  ASSERT_TRUE(alice && bob);
  // The records exist already, so from here on just the owner's lookup on disk fails.
  std::filesystem::remove(file);
  struct Case {
    // Refers to the records above and does not own them.
    qel::QELProcInfo& record;
    bool linesWritten;  // one per owner filter asked
  };
  // The policy for alice applies to her launch and ends it, so no owner filter is reached and no
  // line is written. For bob the walk goes on to both.
  for (const auto& [record, linesWritten] : {Case{*alice, false}, Case{*bob, true}}) {
    sink->clear();
    const auto result = evaluator.evaluatePoliciesForProc(record);
    ASSERT_TRUE(result);
    const auto written = sink->count("cannot read the owner of " + file.string());
    // Two lines for bob, one for owner1 and one for owner2: the failed read must not be taken as
    // an answer that leaves the second policy out silently.
    if (linesWritten)
      EXPECT_EQ(written, 2u) << record.uid;
    else
      EXPECT_EQ(written, 0u) << record.uid;
  }
  platform::LogSystem::removeSink(sink);
}

// The evaluator answers from the index of the set it reads: a reload that replaces the policies
// is seen by the next evaluation.
TEST_F(LaunchPolicyIndexTest, AReloadedSetIsIndexedAnew) {
  const auto file = root / "opt/tools/run-me";
  testing_support::writeFile(file, "#!/bin/sh\n");
  database().add({item("DenyExecuteContract", "DENY")});
  // This policy and the next may share a priority, because the loop below enables one of them at a
  // time.
  addPolicy("elsewhere", 1, denyIf("PositiveFileFilterIds", {"f1"}),
            {spec("f1", "<FilePath>/elsewhere</FilePath>")});
  addPolicy("here", 1, denyIf("PositiveFileFilterIds", {"f2"}),
            {spec("f2", "<FilePath>" + file.parent_path().string() + "</FilePath>")});
  // One record serves all three rounds, so a changed answer can come only from the policies
  // loaded.
  auto record = process(file);
  ASSERT_TRUE(record);
  // Going back to the first set in the third round shows that neither the index nor the answer of
  // the second round lingers.
  for (const auto& [enabled, applies] : std::vector<std::pair<std::string, bool>>{
           {"elsewhere", false}, {"here", true}, {"elsewhere", false}}) {
    ASSERT_TRUE(reload({enabled}));
    const auto result = evaluator.evaluatePoliciesForProc(*record);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->didPoliciesApply, applies) << enabled;
  }
}

// Policies asking whether a file exists are left out while the folder above the missing file
// is unchanged, and asked again as soon as an entry is made, renamed or removed there, or the
// folder itself appears: a launch never misses a file made since the last one.
TEST_F(LaunchPolicyIndexTest, AFileMadeWhereAnExistencePolicyLooksIsSeenAtTheNextLaunch) {
  const auto program = root / "opt/tools/run-me";
  testing_support::writeFile(program, "#!/bin/sh\n");
  const auto flags = root / "opt/flags";
  // The folder exists but is empty. The file of FLAG is missing from it directly, while for DEEP
  // the folder in between is missing too, so flags is the nearest folder that could show a change
  // for either.
  std::filesystem::create_directories(flags);
  database().add({item("DenyExecuteContract", "DENY"),
                  item("FileExistenceFilterContract", "FLAG",
                       "<FilePath>" + (flags / "flag").string() + "</FilePath>"),
                  item("FileExistenceFilterContract", "DEEP",
                       "<FilePath>" + (flags / "deeper/flag").string() + "</FilePath>")});
  addPolicy("whenFlag", 1, denyIf("PositiveFileFilterIds", {"FLAG"}));
  addPolicy("whenDeep", 2, denyIf("PositiveFileFilterIds", {"DEEP"}));
  ASSERT_TRUE(reload(ids_));
  auto record = process(program);
  ASSERT_TRUE(record);
  // Gathers the ids from all passes. An evaluation without a result gives an empty set.
  const auto applied = [&] {
    const auto result = evaluator.evaluatePoliciesForProc(*record);
    std::set<std::string> ids;
    if (result)
      for (const auto& entry : result->appliedPolicies()) ids.insert(entry.policy->ItemId);
    return ids;
  };
  // The folder's stamps vouch for its entries only once it has settled.
  const auto settle = [&] {
    // Time stamps have a limited resolution, so two changes close together can leave a folder with
    // the same stamp. Waiting three seconds puts the last change clearly in the past, and a later
    // one then shows.
    const auto until = std::chrono::system_clock::now() + std::chrono::seconds(3);
    while (std::chrono::system_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  using Ids = std::set<std::string>;
  // Lets the new folder settle first, so that the absence found by the next evaluation can be
  // kept.
  settle();
  EXPECT_EQ(applied(), Ids{});
  EXPECT_EQ(applied(), Ids{});  // from what the first launch kept
  // No settling after this: the file has to be seen at the very next evaluation.
  testing_support::writeFile(flags / "flag", "");
  EXPECT_EQ(applied(), Ids{"whenFlag"});
  std::filesystem::remove(flags / "flag");
  // Waits again so that the absence can be kept once more, which the steps after it then have to
  // overturn.
  settle();
  EXPECT_EQ(applied(), Ids{});
  std::filesystem::create_directories(flags / "deeper");
  // Written under another name, so the folder now exists but the file DEEP asks for does not.
  testing_support::writeFile(flags / "deeper/other", "");
  settle();
  EXPECT_EQ(applied(), Ids{});
  // A rename leaves the file's contents and modification time as they were, so the change has to
  // be noticed from the folder's own stamps.
  std::filesystem::rename(flags / "deeper/other", flags / "deeper/flag");
  EXPECT_EQ(applied(), Ids{"whenDeep"});
  // Takes away the file together with its folder, which must end the match at once.
  std::filesystem::remove_all(flags / "deeper");
  EXPECT_EQ(applied(), Ids{});
}

}  // namespace
