/*
 * Checks how OSInfo gathers the system's name, versions and word size from kernel files and
 * os-release text. Most tests build a Fixture, change one of its files and call OSInfo::make on
 * the fixture's sources, so the result doesn't depend on the machine running them. The parser is
 * also tested alone on a text. The last test reads the real system and compares the result with
 * uname.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "testing/support/TempDir.h"
#include "zvcored/registration/OSInfo.h"

using testing_support::TempDir;
using testing_support::writeFile;
using zv::OSInfo;
using zv::OSInfoError;
namespace fs = std::filesystem;

namespace {

// A kernel folder and an os-release file as Debian 12 has them.
struct Fixture {
  // Must stay declared before sources, whose paths are built from it when the fixture is
  // initialised.
  TempDir dir;
  // The os-release paths are in order of preference. The second file isn't written here, so a test
  // that wants the fallback creates it.
  OSInfo::Sources sources{.kernelFolder = dir / "kernel",
                          .osRelease = {dir / "etc-os-release", dir / "lib-os-release"}};

  Fixture() {
    writeFile(dir / "kernel/ostype", "Linux\n");
    writeFile(dir / "kernel/osrelease", "6.1.0-18-amd64\n");
    writeFile(dir / "etc-os-release",
              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
              "VERSION_ID=\"12\"\nID=debian\n");
  }
};

}  // namespace

TEST(OSInfoTest, OsReleaseAssignmentsAreReadAsTheShellWouldAndEverythingElseIsSkipped) {
  // In the QUOTED line the file holds a backslash before each inner quote, before the second
  // backslash and before the dollar sign. Each pair loses its first backslash and $HOME stays as
  // text, not expanded. BAD-KEY is dropped for its hyphen and =nameless for its empty key, while
  // EMPTY is kept with an empty value.
  const auto entries = OSInfo::parseOsRelease(
      "# a comment\n"
      "\n"
      "NAME=\"Fedora Linux\"\n"
      "VERSION_ID=39\n"
      "  ID_LIKE='rhel centos'  \n"
      "QUOTED=\"say \\\"hi\\\" \\\\ \\$HOME\"\n"
      "not an assignment\n"
      "BAD-KEY=1\n"
      "=nameless\n"
      "EMPTY=\n"
      "LAST=no line end");
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"NAME", "Fedora Linux"},
                                                         {"VERSION_ID", "39"},
                                                         {"ID_LIKE", "rhel centos"},
                                                         {"QUOTED", "say \"hi\" \\ $HOME"},
                                                         {"EMPTY", ""},
                                                         {"LAST", "no line end"}}));
  EXPECT_TRUE(OSInfo::parseOsRelease("").empty());
}

TEST(OSInfoTest, FactsComeFromTheKernelAndTheDistribution) {
  Fixture fixture;
  const auto info = OSInfo::make(fixture.sources);
  ASSERT_TRUE(info) << info.error().description();
  EXPECT_EQ(*info, (OSInfo{.name = "Debian GNU/Linux",
                           .kernelVersion = "Linux 6.1.0-18-amd64",
                           .productVersion = "12",
                           .bits = 64}));
}

TEST(OSInfoTest, KernelValuesAreJoinedByOneBlankAndKeptAsTheKernelGivesThem) {
  Fixture fixture;
  // Only the line end is taken off. "Linux", the joining blank and " 6.8.0+ " therefore give two
  // blanks in the middle and one at the end.
  writeFile(fixture.dir / "kernel/osrelease", " 6.8.0+ \n");
  EXPECT_EQ(OSInfo::make(fixture.sources)->kernelVersion, "Linux  6.8.0+ ");
  writeFile(fixture.dir / "kernel/osrelease", "6.8.0");
  EXPECT_EQ(OSInfo::make(fixture.sources)->kernelVersion, "Linux 6.8.0");
}

TEST(OSInfoTest, TheLibraryOsReleaseServesWhenTheOneInEtcIsMissingAndGapsHaveDefaults) {
  Fixture fixture;
  fs::remove(fixture.dir / "etc-os-release");
  // Neither NAME nor VERSION_ID is given: the name falls back to "Linux" and the version to empty
  // text. ID and BUILD_ID don't stand in for them.
  writeFile(fixture.dir / "lib-os-release", "ID=arch\nBUILD_ID=rolling\n");
  const auto info = OSInfo::make(fixture.sources);
  ASSERT_TRUE(info) << info.error().description();
  EXPECT_EQ(info->name, "Linux");
  EXPECT_EQ(info->productVersion, "");
}

TEST(OSInfoTest, AnyFactThatCannotBeReadFailsTheWhole) {
  // Each case damages a fresh fixture in one way and names the file the error must point to,
  // relative to the fixture's folder.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    OSInfoError::Code code;
    std::string file;
  };
  // With no os-release at all, the error names lib-os-release, the last one tried. The two
  // malformed texts break UTF-8 differently: the byte ff can't occur in it, and c3 must be
  // followed by a continuation byte, which 28 isn't.
  const std::vector<Case> cases{
      {"no kernel type", [](const fs::path& d) { fs::remove(d / "kernel/ostype"); },
       OSInfoError::Code::unreadable, "kernel/ostype"},
      {"a release that is no text",
       [](const fs::path& d) { writeFile(d / "kernel/osrelease", "6.1\xff\xfe\n"); },
       OSInfoError::Code::malformedUTF8, "kernel/osrelease"},
      {"no os-release anywhere", [](const fs::path& d) { fs::remove(d / "etc-os-release"); },
       OSInfoError::Code::unreadable, "lib-os-release"},
      // Only a missing file passes the turn to the next: one that is there but unreadable is an
      // error of its own.
      {"an os-release that is a folder",
       [](const fs::path& d) {
         // The second file is made readable on purpose: if a folder in the first place were
         // treated as missing, make would succeed with the name "Other" and the case would fail.
         fs::remove(d / "etc-os-release");
         fs::create_directories(d / "etc-os-release");
         writeFile(d / "lib-os-release", "NAME=Other\n");
       },
       OSInfoError::Code::unreadable, "etc-os-release"},
      {"an os-release that is no text",
       [](const fs::path& d) { writeFile(d / "etc-os-release", "NAME=\"\xc3\x28\"\n"); },
       OSInfoError::Code::malformedUTF8, "etc-os-release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    c.spoil(fixture.dir.path());
    const auto info = OSInfo::make(fixture.sources);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code, c.code);
    EXPECT_EQ(info.error().file, fixture.dir / c.file);
    EXPECT_NE(info.error().description().find(c.file), std::string::npos)
        << info.error().description();
  }
}

TEST(OSInfoTest, ThisMachinesKernelVersionIsWhatUnameReports) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  const auto info = OSInfo::make();
  ASSERT_TRUE(info) << info.error().description();
  // Joined the way make joins the two kernel files, type, one blank, release, so this also shows
  // that those files agree with uname.
  EXPECT_EQ(info->kernelVersion, std::string(names.sysname) + " " + names.release);
  EXPECT_FALSE(info->name.empty());
  EXPECT_EQ(info->bits, 64);
}
