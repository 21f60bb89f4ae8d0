/*
 * Runs the Mach-O header filter over real binaries and a few other paths, and checks which of them
 * it applies to, how construction fails and what is logged. The list helper writes the property
 * arrays that become a filter's CPU type, file type and flags tests, and Files turns a short name
 * into a path. An absent property restricts nothing, while properties given together must all
 * hold. The directory passes every filter tried here; the text file and the dangling link pass
 * none.
 */
#include <gtest/gtest.h>

#include "base/contracts/filters/MachOHeaderFilterContract.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::contractFromBody;
using testing_support::LogCapture;
using testing_support::sampleContract;
using testing_support::TempDir;
using testing_support::writeFile;

namespace fs = std::filesystem;

namespace {

const std::string kCpu = "58074935-30c3-4715-b9a7-49025540eb53";
const std::string kFileType = "f298c7c2-505b-4c69-8cad-4f7ad8054f58";
const std::string kFlags = "4dc6b852-1f3c-4b09-ad03-c3bedf18b666";
constexpr std::int64_t kPie = 0x200000;

// Renders one array property, with the resource type id as first entry and the values after it:
// for CpuType with kCpu and 12, a CpuType element with two a:string children. Entries go in
// unescaped, so they must not hold XML markup characters.
std::string list(const char* element, const std::vector<std::string>& entries) {
  std::string text = std::string("<") + element + ">";
  for (const auto& entry : entries) text += "<a:string>" + entry + "</a:string>";
  return text + "</" + element + ">";
}

// The real Mach-O files made at build time, and a few files of other kinds beside them.
class Files {
 public:
  Files() : machO_(ZV_MACHO_FILES_DIR) {
    writeFile(dir_ / "notes.txt", "not a Mach-O file");
    writeFile(dir_ / "folder/inside", "");
    // Five bytes are too few for a header. This file is expected to give a read error, unlike
    // notes.txt, for which no header can be got at all.
    writeFile(dir_ / "truncated", std::string("\xcf\xfa\xed\xfe\x0c", 5));
    fs::create_symlink(machO_ / "hello-arm64", dir_ / "link-to-arm64");
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  }
  fs::path operator[](const std::string& name) const {
    // The build directory wins when a name exists there. Otherwise the temporary path is returned
    // without a check, which dangling needs: fs::exists follows links and would report it as
    // absent.
    return fs::exists(machO_ / name) ? machO_ / name : dir_ / name;
  }

 private:
  fs::path machO_;
  TempDir dir_;
};

}  // namespace

TEST(MachOHeaderFilterContractTest, SampleReadsItsThreeTests) {
  const auto sample = sampleContract<MachOHeaderFilterContract>();
  ASSERT_TRUE(sample);
  // 16777228 is 16777216 + 12, the ABI bit plus the CPU type 12 that a case below also uses on its
  // own.
  EXPECT_EQ(sample->cpuTypeTestValue(), 16777228);
  EXPECT_EQ(sample->fileTypeTestValue(), 2);
  EXPECT_EQ(sample->flagsTestValue(), kPie);
  EXPECT_TRUE(sample->flagsCompareEquals());
  EXPECT_EQ(sample->flagsCompareValue(), kPie);
}

TEST(MachOHeaderFilterContractTest, MatchesRealMachOFiles) {
  const Files files;
  // The expected lists must keep this order, since matches are gathered by walking it and then
  // compared as vectors.
  const std::vector<std::string> all = {
      "hello-arm64",     "hello-arm64.o",  "libhello-arm64.dylib",
      "hello-x86_64",    "hello-x86_64.o", "libhello-x86_64.dylib",
      "hello-universal", "notes.txt",      "folder",
      "link-to-arm64",   "dangling"};
  // For Flags, the file's flags are masked with the fourth entry and compared with the second; the
  // third chooses equal or unequal. Mask 0 leaves 0, which differs from 2097152, so "false" passes
  // every readable Mach-O file and "true" none. CPU type 4294967308 is 2^32 + 12 and must not
  // match as 12 through truncation to 32 bits.
  struct Case {
    std::string body;
    std::vector<std::string> applies;
  } cases[] = {
      {"",
       {"hello-arm64", "hello-arm64.o", "libhello-arm64.dylib", "hello-x86_64", "hello-x86_64.o",
        "libhello-x86_64.dylib", "hello-universal", "folder", "link-to-arm64"}},
      // The 64-bit ABI bit of the written CPU type plays no part, as in the header reader.
      {list("CpuType", {kCpu, "16777228"}),
       {"hello-arm64", "hello-arm64.o", "libhello-arm64.dylib", "folder", "link-to-arm64"}},
      {list("CpuType", {kCpu, "12"}),
       {"hello-arm64", "hello-arm64.o", "libhello-arm64.dylib", "folder", "link-to-arm64"}},
      // A universal file is judged by its first slice, here the x86-64 one.
      {list("CpuType", {kCpu, "16777223"}),
       {"hello-x86_64", "hello-x86_64.o", "libhello-x86_64.dylib", "hello-universal", "folder"}},
      {list("CpuType", {kCpu, "4294967308"}), {"folder"}},
      {list("FileType", {kFileType, "6"}),
       {"libhello-arm64.dylib", "libhello-x86_64.dylib", "folder"}},
      {list("CpuType", {kCpu, "12"}) + list("FileType", {kFileType, "2"}),
       {"hello-arm64", "folder", "link-to-arm64"}},
      {list("Flags", {kFlags, std::to_string(kPie), "true", std::to_string(kPie)}),
       {"hello-arm64", "hello-x86_64", "hello-universal", "folder", "link-to-arm64"}},
      {list("Flags", {kFlags, std::to_string(kPie), "false", std::to_string(kPie)}),
       {"hello-arm64.o", "libhello-arm64.dylib", "hello-x86_64.o", "libhello-x86_64.dylib",
        "folder"}},
      // A mask of 0 leaves nothing to equal a non-zero test value.
      {list("Flags", {kFlags, std::to_string(kPie), "true", "0"}), {"folder"}},
      {list("Flags", {kFlags, std::to_string(kPie), "false", "0"}),
       {"hello-arm64", "hello-arm64.o", "libhello-arm64.dylib", "hello-x86_64", "hello-x86_64.o",
        "libhello-x86_64.dylib", "hello-universal", "folder", "link-to-arm64"}},
      // Malformed properties test nothing.
      {list("CpuType", {kCpu, "12", "extra"}) + list("FileType", {"not-a-guid", "6"}),
       {"hello-arm64", "hello-arm64.o", "libhello-arm64.dylib", "hello-x86_64", "hello-x86_64.o",
        "libhello-x86_64.dylib", "hello-universal", "folder", "link-to-arm64"}},
  };
  for (const auto& c : cases) {
    const auto filter = contractFromBody<MachOHeaderFilterContract>(c.body);
    ASSERT_TRUE(filter) << c.body;
    std::vector<std::string> applies;
    for (const auto& name : all) {
      if (filter->filterApplies(files[name])) applies.push_back(name);
    }
    EXPECT_EQ(applies, c.applies) << c.body;
  }
}

TEST(MachOHeaderFilterContractTest, ForeignResourceTypesFailConstruction) {
  const std::string other = "A1B2C3D4-0000-4000-8000-000000000001";
  struct Case {
    std::string body;
    std::string property;
    std::string line;
  } cases[] = {
      {list("CpuType", {other, "12"}), "CpuType", "Invalid resource type for Mach-O CPU Type: "},
      {list("FileType", {other, "2"}), "FileType", "Invalid resource type for Mach-O File Type: "},
      {list("Flags", {other, "1", "true", "1"}), "Flags",
       "Invalid resource type for Mach-O Flags: "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The factory is called directly so that the error can be examined. The first entry is a valid
    // UUID of a foreign type, which fails construction, whereas the text not-a-guid in the test
    // above merely leaves the property untested.
    const auto made = XmlBasedContractFactory::shared().makeContract(
        testing_support::clientItem(MachOHeaderFilterContract::kTypeName, c.body));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), XmlBasedContractError::invalidProperty(c.property));
    EXPECT_TRUE(log->contains(c.line + other)) << c.line;
  }
}

TEST(MachOHeaderFilterContractTest, UnreadableFilesAreLoggedAndDoNotApply) {
  const Files files;
  // With no properties to test, a false answer below can only come from the file itself.
  const auto filter = contractFromBody<MachOHeaderFilterContract>("");
  ASSERT_TRUE(filter);
  LogCapture log;
  EXPECT_FALSE(filter->filterApplies(files["notes.txt"]));
  EXPECT_TRUE(
      log->contains("Unable to get Mach header for '" + files["notes.txt"].string() + "'."));
  EXPECT_FALSE(filter->filterApplies(files["truncated"]));
  EXPECT_TRUE(
      log->contains("Error reading Mach header for \"" + files["truncated"].string() + "\": "));
  EXPECT_FALSE(filter->filterApplies(files["dangling"]));
  EXPECT_TRUE(log->contains("is not a regular file and thus won't be processed."));
  EXPECT_TRUE(filter->filterApplies(files["folder"]));
  EXPECT_TRUE(log->contains("Path '" + files["folder"].string() + "' is a directory. Skipping."));
  // The first line belongs to the notes.txt call, the earliest one made under this capture.
  EXPECT_EQ(log->lines().front().category, "machoheaderfilter");
}
