#include <gtest/gtest.h>

#include <map>

#include "base/config/util/FileQueries.h"
#include "base/contracts/filters/FileSpecificationFilterContract.h"
#include "base/contracts/model/ReferenceTrackingResolver.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::contractFrom;
using testing_support::LogCapture;
using testing_support::sampleContract;
using testing_support::TempDir;
using testing_support::writeFile;

namespace fs = std::filesystem;

namespace {

struct Spec {
  std::string filePath;
  std::string fileSpec;
  bool subdirectories = false;
  std::vector<std::string> mandatory = {};
  std::vector<std::string> include = {};
  std::vector<std::string> exclude = {};
  std::string id = "5A3F0C2E-1B7D-4C8A-9E61-0D2B4F6A8C10";
};

std::string ids(const char* element, const std::vector<std::string>& list) {
  std::string text = std::string("<") + element + ">";
  for (const auto& id : list) text += "<a:guid>" + id + "</a:guid>";
  return text + "</" + element + ">";
}

std::string xml(const Spec& spec) {
  return "<FileSpecificationFilterContract xmlns:sdcac=\"urn:s\" xmlns:a=\"urn:a\">"
         "<sdcac:ItemId>" +
         spec.id + "</sdcac:ItemId><sdcac:Name>Spec " + spec.fileSpec + "</sdcac:Name><FilePath>" +
         spec.filePath + "</FilePath><FileSpec>" + spec.fileSpec +
         "</FileSpec><IncludeSubdirectories>" + (spec.subdirectories ? "true" : "false") +
         "</IncludeSubdirectories>" + ids("ManditoryFilterIds", spec.mandatory) +
         ids("IncludeFilterIds", spec.include) + ids("ExcludeFilterIds", spec.exclude) +
         "</FileSpecificationFilterContract>";
}

std::shared_ptr<const FileSpecificationFilterContract> filter(const Spec& spec) {
  return contractFrom<FileSpecificationFilterContract>(xml(spec));
}

// A tree with a symbolic link to its folder, a link to a file and a dangling link:
//   real/Shared/{Setup.DMG, notes.txt, alias.dmg -> Setup.DMG, gone.pkg -> missing}
//   real/Shared/sub/deep.pkg, real/Downloads/x/tool.zip, link -> real
class Tree {
 public:
  Tree() : real_(fs::canonical(dir_.path()) / "real") {
    writeFile(real_ / "Shared/Setup.DMG", "dmg");
    writeFile(real_ / "Shared/notes.txt", "txt");
    writeFile(real_ / "Shared/sub/deep.pkg", "pkg");
    writeFile(real_ / "Downloads/x/tool.zip", "zip");
    fs::create_symlink("Setup.DMG", real_ / "Shared/alias.dmg");
    fs::create_symlink("missing", real_ / "Shared/gone.pkg");
    fs::create_directory_symlink(real_, link());
  }
  fs::path real() const { return real_; }
  fs::path link() const { return dir_.path() / "link"; }

 private:
  TempDir dir_;
  fs::path real_;
};

}  // namespace

TEST(FileSpecificationFilterContractTest, SampleFieldsAndCanonicalFolder) {
  const auto sample = sampleContract<FileSpecificationFilterContract>();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->driveTypes().rawValue, DriveTypes::removable | DriveTypes::fixed);
  EXPECT_EQ(sample->filePath(), "/usr/local/");
  EXPECT_EQ(sample->fileSpec(), "*.pkg;*.dmg");
  EXPECT_TRUE(sample->includeHidden());
  EXPECT_TRUE(sample->includeSubdirectories());
  EXPECT_FALSE(sample->includeSystem());
  EXPECT_EQ(sample->canonicalFilePath(), FileQueries::canonicalPath("/usr/local") + "/");
  EXPECT_FALSE(sample->filePathRegex());
  EXPECT_TRUE(sample->mandatoryFilters().empty());
}

// The root folder as the server's folder: without its separator it was an empty path, which the
// standard library refuses with an exception that ended the process (found by the contract fuzz
// target).
TEST(FileSpecificationFilterContractTest, TheRootFolderIsItsOwnCanonicalFolder) {
  for (const std::string folder : {"/", "//"}) {
    SCOPED_TRACE(folder);
    Spec spec;
    spec.filePath = folder;
    const auto root = filter(spec);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->canonicalFilePath(), "/");
  }
}

TEST(FileSpecificationFilterContractTest, FilesMatchInTheCanonicalFolderThroughLinks) {
  const Tree tree;
  const auto viaLink = (tree.link() / "Shared").string();
  const auto shared = tree.real() / "Shared";
  struct Case {
    Spec spec;
    fs::path path;
    bool applies;
  } cases[] = {
      // The filter's folder is resolved, so files under the real folder match...
      {{viaLink, "*.pkg;*.dmg"}, shared / "Setup.DMG", true},
      // ...and the same file reached through the link does not.
      {{viaLink, "*.pkg;*.dmg"}, tree.link() / "Shared/Setup.DMG", false},
      {{viaLink, "*.pkg;*.dmg"}, shared / "notes.txt", false},
      {{viaLink, "*.pkg;*.dmg"}, shared / "alias.dmg", true},
      {{viaLink, "*.pkg;*.dmg"}, shared / "gone.pkg", true},
      {{viaLink, "*.pkg;*.dmg"}, shared / "sub/deep.pkg", false},
      {{viaLink, "*.pkg;*.dmg", true}, shared / "sub/deep.pkg", true},
      // Folders: the folder path alone decides.
      {{viaLink, "*.none"}, shared, true},
      {{viaLink, "*.none"}, shared / "sub", false},
      {{viaLink, "*.none", true}, shared / "sub", true},
      {{"", "*.none"}, shared / "sub", true},
      {{"%", "*.none"}, shared / "sub", true},
      {{"%", "*.dmg"}, shared / "Setup.DMG", true},
      // An empty file specification takes every file whatever the folder says.
      {{"/elsewhere", ""}, shared / "notes.txt", true},
      {{viaLink, ";"}, shared / "notes.txt", false},
      // Quick comparisons are exact; wildcards ignore case.
      {{viaLink, ".DMG"}, shared / "alias.dmg", false},
      {{viaLink, "Alias.dmg"}, shared / "alias.dmg", true},
      {{viaLink, "Setup.???"}, shared / "Setup.DMG", true},
      // Regular expressions, case-insensitive and found anywhere.
      {{"(.*/downloads/)", "*.zip"}, tree.real() / "Downloads/x/tool.zip", true},
      {{"(.*/downloads/)", "*.zip"}, shared / "notes.txt", false},
      {{viaLink, "(^setup\\.)"}, shared / "Setup.DMG", true},
      {{viaLink, "(^setup\\.)"}, shared / "alias.dmg", false},
      // A piece that is no valid expression ends the test, even before a piece that matches.
      {{viaLink, "[abc;*.dmg"}, shared / "Setup.DMG", false},
  };
  for (const auto& c : cases) {
    const auto contract = filter(c.spec);
    ASSERT_TRUE(contract);
    EXPECT_EQ(contract->filterApplies(c.path), c.applies)
        << c.spec.filePath << " " << c.spec.fileSpec << " " << c.path;
  }
}

// A wildcard piece becomes "^" + the piece + "$" with "." escaped, "*" made ".*" and "?" made ".",
// and nothing else escaped; "." also matches line terminators (LF, VT, FF, CR, NEL, U+2028,
// U+2029), so no name hides behind one, and "$" holds before one that ends the name. Expressions
// keep their own meaning, where "." matches no line break.
TEST(FileSpecificationFilterContractTest, WildcardsAreTranslatedAndMatchNamesHoldingLineBreaks) {
  const fs::path folder = "/srv/scripts";
  struct Case {
    std::string fileSpec;
    std::string name;
    bool applies;
  } cases[] = {
      {"*.pkg;*.dmg", "Setup.DMG", true},
      {"Setup.dmg", "setup.dmg", true},
      {".DMG", "Setup.dmg", false},
      {";", "notes.txt", false},
      // Other characters keep their meaning in the expression.
      {"[*].txt", "x.txt", false},
      {"[*].txt", "*.txt", true},
      {"a+.txt", "aaa.txt", true},
      {"a+.txt", "A+.TXT", false},
      {"*.sh", "new\nline.sh", true},
      {"*.sh", "carriage\rreturn.sh", true},
      {"*.SH", "\nleading.sh", true},
      {"*.txt;*.sh", "two\n\nbreaks.sh", true},
      {"*.sh", "vertical\vtab.sh", true},
      {"*.sh", "form\ffeed.sh", true},
      {"*.sh", "next\u0085line.sh", true},
      {"*.sh", "line\u2028separator.sh", true},
      {"*.sh", "paragraph\u2029separator.sh", true},
      {"new?line.sh", "new\nline.sh", true},
      {"?.txt", "\r.txt", true},
      // CR LF is one line terminator, so one "?" stands for the pair, and two do not.
      {"new?line.sh", "new\r\nline.sh", true},
      {"new??line.sh", "new\r\nline.sh", false},
      {"*.sh", "new\nline.txt", false},
      // "$" also holds before the line break that ends a name.
      {"*.sh", "script.sh\n", true},
      {"*.sh", "script.sh\n\n", false},
      {"script.*", "script.sh\n", true},
      {"(^new.line\\.sh$)", "new\nline.sh", false},
      {"(^new\\nline\\.sh$)", "new\nline.sh", true},
  };
  for (const auto& c : cases) {
    const auto contract = filter({"", c.fileSpec});
    ASSERT_TRUE(contract) << c.fileSpec;
    EXPECT_EQ(contract->filterApplies(folder / c.name, false), c.applies)
        << c.fileSpec << " for " << c.name;
  }
}

TEST(FileSpecificationFilterContractTest, LinesTellWhyAFileIsTakenOrLeft) {
  const Tree tree;
  const auto shared = tree.real() / "Shared";
  {
    LogCapture log;
    EXPECT_TRUE(filter({shared.string(), ".dmg"})->filterApplies(shared / "alias.dmg"));
    EXPECT_TRUE(log->contains("MATCH: Filename .dmg ~= alias.dmg"));
    EXPECT_TRUE(
        log->contains("MATCH: File spec 5A3F0C2E-1B7D-4C8A-9E61-0D2B4F6A8C10 matches path " +
                      (shared / "alias.dmg").string()));
  }
  {
    LogCapture log;
    EXPECT_FALSE(filter({(tree.link() / "Shared").string(), "*"})
                     ->filterApplies(tree.link() / "Shared/notes.txt"));
    EXPECT_TRUE(log->contains("Excluding file '" + (tree.link() / "Shared/").string() +
                              "' because it didn't match file spec " +
                              (tree.link() / "Shared/").string()));
    EXPECT_TRUE(log->contains("filter has no subfilters to match on."));
  }
  {
    LogCapture log;
    EXPECT_FALSE(filter({shared.string(), "[abc;*.dmg"})->filterApplies(shared / "Setup.DMG"));
    EXPECT_TRUE(
        log->contains("Skipping filter 'Spec [abc;*.dmg' because an error occurred "
                      "converting the file specification '[abc' to a regular expression"));
  }
  {
    LogCapture log;
    const auto broken = filter({"(unclosed", "*"});
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->filePathRegex());
    EXPECT_TRUE(
        log->contains("Filter 'Spec *' contains a file path '(unclosed' that could not be "
                      "interpreted as a regular expression: "));
  }
}

TEST(FileSpecificationFilterContractTest, SubFiltersAreResolvedOnceAndDecideTogether) {
  const Tree tree;
  const auto shared = tree.real() / "Shared";
  const std::string dmgOnly = "A1B2C3D4-0000-4000-8000-0000000000D1";
  const std::string setupOnly = "A1B2C3D4-0000-4000-8000-0000000000D2";
  const std::string hashes = "A1B2C3D4-0000-4000-8000-0000000000D3";
  const std::string selfElevate = "A1B2C3D4-0000-4000-8000-0000000000D4";
  const std::string unknown = "A1B2C3D4-0000-4000-8000-0000000000D5";
  const std::string prefix = "xmlns:sdcac=\"urn:s\"><sdcac:Name>n</sdcac:Name><sdcac:ItemId>";
  std::map<std::string, std::string> items{
      {dmgOnly, xml({"", "*.dmg", false, {}, {}, {}, dmgOnly})},
      {setupOnly, xml({"", "Setup.*", false, {}, {}, {}, setupOnly})},
      {hashes,
       "<FileHashFilterContract " + prefix + hashes + "</sdcac:ItemId></FileHashFilterContract>"},
      {selfElevate, "<SelfElevateFilterContract " + prefix + selfElevate +
                        "</sdcac:ItemId></SelfElevateFilterContract>"},
  };
  const ReferenceTrackingResolver resolver(
      [&](const Uuid& id) -> std::optional<std::string> {
        const auto found = items.find(id.uuidString());
        if (found == items.end()) return std::nullopt;
        return found->second;
      },
      "TestItems");
  const auto build = [&](const Spec& spec) {
    items[spec.id] = xml(spec);
    return std::dynamic_pointer_cast<const FileSpecificationFilterContract>(
        resolver.resolve(uuidLiteral(spec.id)));
  };

  LogCapture log;
  const auto combined = build({"", "", false, {dmgOnly, selfElevate, unknown}, {setupOnly}, {}});
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->mandatoryFilters().size(), 1u);
  EXPECT_EQ(combined->mandatoryFilterIds().size(), 3u);
  EXPECT_TRUE(log->contains("Mandatory filter id " + selfElevate +
                            " could not be resolved as a FileFilterContract"));
  EXPECT_TRUE(
      log->contains("Mandatory filter id " + unknown + " could not be resolved using 'TestItems'"));
  EXPECT_TRUE(combined->filterApplies(shared / "Setup.DMG"));
  EXPECT_FALSE(combined->filterApplies(shared / "alias.dmg"));  // no include filter applies
  EXPECT_TRUE(log->contains("NOMATCH: File spec include filters do not match"));
  EXPECT_FALSE(combined->filterApplies(shared / "notes.txt"));  // the mandatory one does not
  EXPECT_TRUE(log->contains("NOMATCH: File spec mandatory filters do not match"));

  const auto excluding =
      build({"", "", false, {}, {}, {dmgOnly}, "A1B2C3D4-0000-4000-8000-0000000000E1"});
  ASSERT_TRUE(excluding);
  EXPECT_FALSE(excluding->filterApplies(shared / "Setup.DMG"));
  EXPECT_TRUE(excluding->filterApplies(shared / "notes.txt"));

  // A filter evaluated elsewhere never applies here: as a mandatory or only include filter it
  // blocks every match, as an exclude filter it never excludes.
  const auto hashMandatory =
      build({"", "", false, {hashes}, {}, {}, "A1B2C3D4-0000-4000-8000-0000000000E2"});
  const auto hashInclude =
      build({"", "", false, {}, {hashes}, {}, "A1B2C3D4-0000-4000-8000-0000000000E3"});
  const auto hashExclude =
      build({"", "", false, {}, {}, {hashes}, "A1B2C3D4-0000-4000-8000-0000000000E4"});
  ASSERT_TRUE(hashMandatory && hashInclude && hashExclude);
  EXPECT_FALSE(hashMandatory->filterApplies(shared / "notes.txt"));
  EXPECT_FALSE(hashInclude->filterApplies(shared / "notes.txt"));
  EXPECT_TRUE(hashExclude->filterApplies(shared / "notes.txt"));

  // An id that did not resolve still counts as listed for the no-subfilters line.
  const auto onlyUnknown = build(
      {shared.string(), "*.zip", false, {unknown}, {}, {}, "A1B2C3D4-0000-4000-8000-0000000000E5"});
  ASSERT_TRUE(onlyUnknown);
  log->clear();
  EXPECT_FALSE(onlyUnknown->filterApplies(shared / "notes.txt"));
  EXPECT_FALSE(log->contains("filter has no subfilters to match on."));
}
