// Homes whose owners set traps for a root reader: each trap sits beside a good Chrome and a
// good Firefox profile, which must still be found, in seconds, with bounded memory, and
// without a byte of what the owner could not read reaching the log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "testing/support/FifoAtPath.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TestRoot.h"
#include "zvcored/tasks/inventory/browser/ChromiumScanner.h"
#include "zvcored/tasks/inventory/browser/FirefoxScanner.h"
#include "zvcored/tasks/inventory/browser/tests/BrowserHomes.h"

using namespace zv::tasks;
using namespace browser_tests;

namespace {

constexpr const char* kSecret = "ROOT-ONLY-SECRET";

// This is the high-water mark of the whole process, in KiB on Linux, and it does not fall when
// memory is freed. A test therefore takes it before and after its work and compares the two.
long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 4 << 20 is 4,194,304, so this is 8 MiB of well-formed JSON nested more than four million levels
// deep. A parser that recurses once per level would run out of stack.
std::string deeplyNested() { return std::string(4 << 20, '[') + std::string(4 << 20, ']'); }

// Plants one good extension per browser before each test. A test then adds its trap, scans, and
// calls expectGoodOnesFound to see that the good ones survived it.
class HostileHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text starts with the secret and is not valid JSON, so a parse error that quoted its
    // input would carry the secret into the log.
    testing_support::writeFile(dir / "secret", std::string(kSecret) + " {\"update_url\": 1");
    ::chmod((dir / "secret").c_str(), 0600);
    plantGoodProfiles();
  }

  // Moves the home to another folder, with its good profiles.
  void moveHome(const fs::path& to) {
    // The paths were worked out once from the old home, so they must be set again before planting.
    home = to / "alice";
    chromeProfile = home / kChromeData / "Default";
    firefoxData = home / kFirefoxData;
    plantGoodProfiles();
  }

  // Runs from SetUp, after a move of the home, and again before each case that starts from a fresh
  // home, so it must be able to write over what is already there.
  void plantGoodProfiles() {
    addChromiumExtension(chromeProfile, "good", "1.0_0");
    // This entry is what makes the good extension "Sideloaded"; when Preferences cannot be read,
    // its install source falls back to "Unknown".
    testing_support::writeFile(chromeProfile / "Preferences",
                               preferences({{"good", {{"location", 1}}}}));
    writeFirefoxProfile(firefoxData / "good",
                        nlohmann::json::array({firefoxAddon("good@example.com", "app-profile")}));
    // The profile "second" is listed beside the good one and left empty, as a place for tests to
    // plant their Firefox traps.
    testing_support::writeFile(firefoxData / "profiles.ini",
                               "[Profile0]\nName=good\nPath=good\n"
                               "[Profile1]\nName=second\nPath=second\n");
    fs::create_directories(firefoxData / "second");
  }

  struct Found {
    std::vector<DiscoveredBrowserExtension> chrome, firefox;
  };
  Found scan() {
    // Both scanners work from one opened home, as they share the same user.
    const auto opened = openHome(home);
    return {ChromiumScanner::chrome().scan("alice", opened),
            FirefoxScanner().scan("alice", opened)};
  }

  // The good profiles still give their extensions, and the secret is nowhere.
  void expectGoodOnesFound(const Found& found, bool chromeStateKept = true) {
    const auto chrome = byId(found.chrome);
    ASSERT_TRUE(chrome.contains("good"));
    // The extension is found by its folder, so losing Preferences costs its install source but not
    // the record.
    EXPECT_EQ(chrome.at("good").installSource, chromeStateKept ? "Sideloaded" : "Unknown");
    EXPECT_TRUE(byId(found.firefox).contains("good@example.com"));
    for (const auto& line : log->lines())
      EXPECT_EQ(line.message.find(kSecret), std::string::npos) << line.message;
  }

  testing_support::TempDir dir;
  fs::path home = dir / "alice";
  fs::path chromeProfile = home / kChromeData / "Default";
  fs::path firefoxData = home / kFirefoxData;
  testing_support::LogCapture log;
};

TEST_F(HostileHomeTest, AFifoWhereAnyFileIsReadNeverStallsTheScan) {
  // No manifest is written, which leaves its path free for the FIFO.
  addChromiumExtension(chromeProfile, "hostile", "1.0_0", std::nullopt);
  // Opening a FIFO for reading normally blocks until a writer appears, so one at a path the
  // scanner reads could hold it up forever. Only the one in place of Preferences costs the good
  // extension its install source.
  const struct {
    fs::path fifo;
    bool chromeStateKept;
  } cases[] = {
      {chromeProfile / "Secure Preferences", true},
      {chromeProfile / "Preferences", false},
      {chromeProfile / "Extensions/hostile/1.0_0/manifest.json", true},
      {firefoxData / "second/extensions.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fifo);
    std::optional<std::string> preferencesText;
    // Of these paths, Preferences alone already holds a good file. It has to make way for the FIFO
    // and is put back afterwards, or the later cases would lose the install source too.
    if (c.fifo.filename() == "Preferences") {
      preferencesText = testing_support::readFile(c.fifo);
      fs::remove(c.fifo);
    }
    {
      // The inner block ends the FIFO's life before Preferences is written back to the same path.
      const testing_support::FifoAtPath fifo(c.fifo);
      Found found;
      ASSERT_TRUE(fifo.returnsPromptly([&] { found = scan(); }, std::chrono::seconds(30)));
      expectGoodOnesFound(found, c.chromeStateKept);
    }
    if (preferencesText) testing_support::writeFile(c.fifo, *preferencesText);
  }

  // This case stands apart from the table because without profiles.ini no Firefox profile is
  // known, so not even the good one can be found.
  fs::remove(firefoxData / "profiles.ini");
  const testing_support::FifoAtPath fifo(firefoxData / "profiles.ini");
  Found found;
  ASSERT_TRUE(fifo.returnsPromptly([&] { found = scan(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(found.firefox.empty());
  EXPECT_TRUE(log->contains("Failed to read Firefox profiles.ini"));
}

TEST_F(HostileHomeTest, LinksAreNeverFollowedToFilesOrProfilesElsewhere) {
  // The version folder is made without a manifest, so that a link to the secret can take its
  // place.
  addChromiumExtension(chromeProfile, "linkedmanifest", "1.0_0", std::nullopt);
  fs::create_symlink(dir / "secret",
                     chromeProfile / "Extensions/linkedmanifest/1.0_0/manifest.json");
  // A complete profile outside the home, linked in under a profile folder name: its extension
  // would show up if the link were followed.
  addChromiumExtension(dir / "elsewhere", "fromelsewhere", "1.0_0");
  fs::create_directory_symlink(dir / "elsewhere", home / kChromeData / "Profile 2");
  writeFirefoxProfile(dir / "ffelsewhere",
                      nlohmann::json::array({firefoxAddon("elsewhere@x", "app-profile")}));
  // A plain remove is enough because this folder is still empty; it must go before a link can take
  // its name.
  fs::remove(firefoxData / "second");
  fs::create_directory_symlink(dir / "ffelsewhere", firefoxData / "second");

  const auto found = scan();
  expectGoodOnesFound(found);
  const auto chrome = byId(found.chrome);
  EXPECT_FALSE(chrome.contains("fromelsewhere"));
  ASSERT_TRUE(chrome.contains("linkedmanifest")) << "its manifest exists, as a link";
  // The extension is still listed, but nothing from the link's target reaches the record.
  EXPECT_EQ(chrome.at("linkedmanifest").source, "Unknown");
  EXPECT_FALSE(byId(found.firefox).contains("elsewhere@x"));
}

TEST_F(HostileHomeTest, HugeEndlessAndDeepFilesCostNeitherTimeNorMemory) {
  // Both readings come before the first trap is planted, so the limits at the end cover the
  // planting and the four scans together.
  const auto before = peakResidentKiB();
  const auto started = std::chrono::steady_clock::now();
  const struct {
    std::function<void()> plant;
    bool chromeStateKept;
  } cases[] = {
      // A gigabyte that costs no disk, refused by its size.
      {[&] {
         std::ofstream(chromeProfile / "Preferences").close();
         fs::resize_file(chromeProfile / "Preferences", 1ull << 30);
       },
       false},
      {[&] {
         // A device reports a size of zero and then gives bytes without end, so the size check
         // that stops the previous case cannot stop this one.
         fs::remove(chromeProfile / "Preferences");
         fs::create_symlink("/dev/zero", chromeProfile / "Preferences");
       },
       false},
      {[&] { testing_support::writeFile(chromeProfile / "Secure Preferences", deeplyNested()); },
       true},
      {[&] {
         testing_support::writeFile(firefoxData / "second/extensions.json",
                                    R"({"addons": )" + deeplyNested() + "}");
         addChromiumExtension(chromeProfile, "deepmanifest", "1.0_0", deeplyNested());
       },
       true},
  };
  for (const auto& c : cases) {
    // Good files come first, because a trap may replace one of them. The whole home is removed
    // after the scan so that no trap reaches the next case.
    plantGoodProfiles();
    c.plant();
    expectGoodOnesFound(scan(), c.chromeStateKept);
    fs::remove_all(home);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // 256 * 1024 KiB is 256 MiB, a quarter of the gigabyte file, so reading that file whole would
  // break the limit.
  EXPECT_LT(peakResidentKiB() - before, 256 * 1024) << "KiB more at the peak";
}

TEST_F(HostileHomeTest, EndlessExtensionFoldersAreCappedWithALine) {
  // On a tmpfs: a disk takes minutes to remove that many folders again.
  const auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "needs a tmpfs of its own: " << scratch.error();
  moveHome((*scratch)->path());
  const auto extensions = home / kChromeData / "Profile 9/Extensions";
  fs::create_directories(extensions);
  // Of 100,000 folders the first 4,096 are looked at, which leaves the 95,904 in the expected log
  // line. The folders are empty, so each one looked at logs that it has no version, and the count
  // of 4,096 shows that the rest were not opened.
  for (int i = 0; i < 100000; ++i) fs::create_directory(extensions / std::to_string(i));
  const auto found = scan();
  expectGoodOnesFound(found);
  EXPECT_TRUE(
      log->contains("Chrome profile 'Profile 9' of user alice: 95904 extension folders "
                    "beyond the first 4096 left out"));
  EXPECT_EQ(log->count("no version directories found"), 4096u);
}

TEST_F(HostileHomeTest, FilesOfAnotherOwnerAreNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another owner needs root";
  // This manifest names an update address, so the "Unknown" source expected below shows that it
  // was not read.
  addChromiumExtension(chromeProfile, "foreign", "1.0_0",
                       updateManifest("https://clients2.google.com/x"));
  // Any id that differs from the home's owner will do; no such account has to exist.
  const uid_t other = ::getuid() + 4242;
  for (const auto& file :
       {chromeProfile / "Preferences", chromeProfile / "Extensions/foreign/1.0_0/manifest.json"})
    ASSERT_EQ(::chown(file.c_str(), other, other), 0);
  const auto found = scan();
  expectGoodOnesFound(found, false);
  EXPECT_EQ(byId(found.chrome).at("foreign").source, "Unknown");
  // Root may open both files whatever their mode, so this refusal rests on their owner.
  EXPECT_TRUE(log->contains("Permission denied"));
}

}  // namespace
