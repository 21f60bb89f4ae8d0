// The Firefox scanner on homes the tests write from Firefox's file formats, and on the profile a
// real Firefox ESR leaves behind.
#include <gtest/gtest.h>

#include <set>

#include "testing/support/TestRoot.h"
#include "zvcored/tasks/inventory/browser/FirefoxScanner.h"
#include "zvcored/tasks/inventory/browser/tests/BrowserHomes.h"

using namespace zv::tasks;
using namespace browser_tests;
using Listed = FirefoxScanner::ListedProfile;

namespace {

// Tests that use this fixture start from an empty temporary folder: home and data below are paths,
// and nothing exists under them until a test writes it.
class FirefoxScannerTest : public ::testing::Test {
 protected:
  // Makes a new scanner and opens the home again on each call, so a test can change files between
  // two scans and the second sees the change.
  std::vector<DiscoveredBrowserExtension> scan() {
    return FirefoxScanner().scan("alice", openHome(home));
  }
  void writeProfilesIni(const std::string& text) {
    testing_support::writeFile(data / "profiles.ini", text);
  }

  // Declaration order matters here: home is built from dir and data from home, and members are
  // initialised from top to bottom.
  testing_support::TempDir dir;
  fs::path home = dir / "alice";
  fs::path data = home / kFirefoxData;
  testing_support::LogCapture log;
};

TEST(FirefoxProfilesIniTest, EachProfileSectionWithAPathIsOneProfile) {
  // A profile stays pending until the next [Profile…] section or the end of the text. So the Name
  // under [Install…] lands on Profile1, which has a Path but no name yet. Profile2 has a name but
  // no Path and is dropped. The spaces before Path and the blanks after its value are cut off.
  const auto profiles = FirefoxScanner::parseProfilesIni(
      "[General]\nStartWithLastProfile=1\n\n"
      "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\n\n"
      "[Profile1]\n  Path=/srv/elsewhere  \t\nIsRelative=0\n"
      "[Install4F96D1932A9F858E]\nName=fromInstall\n"  // still the pending profile's
      "[Profile2]\nName=nopath\n"
      "[Profile3]\nPath=unnamed\nIsRelative=true\n");
  // The fields are path, name and whether the path is relative. A missing name stays absent
  // instead of becoming empty text, and IsRelative=true counts as false, unlike IsRelative=1.
  // Comparing vectors also pins the order to that of the sections.
  const std::vector<Listed> expected{
      {"abc.default", "default", true},
      {"/srv/elsewhere", "fromInstall", false},
      {"unnamed", std::nullopt, false},
  };
  EXPECT_EQ(profiles, expected);
}

TEST_F(FirefoxScannerTest, KeepsProfileAndAdministratorExtensionsWithTheirInstallSource) {
  // One row is one add-on entry with the record expected from it. The host in sourceURI decides
  // between WebStore and Sideloaded; without a sourceURI, the number 2 as signedState also gives
  // WebStore, while 1 or the text "2" does not. The location "app-system-profile" gives
  // Enterprise. Built-in and system locations, themes, and entries lacking a type, location or id
  // expect no record.
  const struct {
    nlohmann::json addon;
    std::optional<std::string> installSource;  // nothing: skipped
    // The defaults suit most rows: a row that names just its install source also expects an
    // unknown source and an enabled add-on.
    std::string source = "Unknown";
    bool enabled = true;
  } cases[] = {
      {firefoxAddon("amo", "app-profile",
                    {{"sourceURI", "https://addons.mozilla.org/firefox/downloads/x.xpi"}}),
       "WebStore", "Firefox"},
      {firefoxAddon("cdn", "app-profile",
                    {{"sourceURI", "https://addons.cdn.mozilla.net/user-media/x.xpi"}}),
       "WebStore", "Firefox"},
      {firefoxAddon("other", "app-profile", {{"sourceURI", "https://example.com/x.xpi"}}),
       "Sideloaded"},
      {firefoxAddon("signed", "app-profile", {{"signedState", 2}}), "WebStore", "Firefox"},
      {firefoxAddon("signedone", "app-profile", {{"signedState", 1}}), "Sideloaded"},
      {firefoxAddon("localfile", "app-profile", {{"sourceURI", "file:///tmp/x.xpi"}}),
       "Sideloaded"},
      {firefoxAddon("signedtext", "app-profile", {{"signedState", "2"}}), "Sideloaded"},
      {firefoxAddon("admin", "app-system-profile"), "Enterprise"},
      {firefoxAddon("off", "app-profile", {{"active", false}}), "Sideloaded", "Unknown", false},
      {firefoxAddon("builtin", "app-builtin-addons"), std::nullopt},
      {firefoxAddon("system", "app-system-share"), std::nullopt},
      {firefoxAddon("theme", "app-profile", {{"type", "theme"}}), std::nullopt},
      {{{"id", "notype"}, {"location", "app-profile"}}, std::nullopt},
      {{{"type", "extension"}, {"id", "nolocation"}}, std::nullopt},
      {{{"type", "extension"}, {"location", "app-profile"}}, std::nullopt},
      {nlohmann::json::object(), std::nullopt},
  };
  // The rows share one extensions.json, so a single scan judges them together and the skipped
  // entries sit right beside the kept ones.
  nlohmann::json addons = nlohmann::json::array();
  for (const auto& c : cases) addons.push_back(c.addon);
  // Index 0 is the "amo" row, which the version check at the end looks up by id, so that row must
  // stay first.
  addons[0]["version"] = "1.2.3";
  writeFirefoxProfile(data / "abc.default", addons);
  writeProfilesIni("[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\n");

  const auto records = scan();
  const auto found = byId(records);
  // byId keys the records by id, where two records with the same id would become one. Equal sizes
  // therefore show that no id was reported twice.
  EXPECT_EQ(records.size(), found.size());
  for (const auto& c : cases) {
    // Entries without an id give empty text here, so for them the check below says that no record
    // with an empty id came out.
    const auto id = c.addon.value("id", "");
    SCOPED_TRACE(c.addon.dump());
    if (!c.installSource) {
      EXPECT_FALSE(found.contains(id));
      continue;
    }
    // The assertion ends the test here, since at() on a missing id would throw instead of naming
    // the row.
    ASSERT_TRUE(found.contains(id));
    const auto& record = found.at(id);
    EXPECT_EQ(record.installSource, *c.installSource);
    EXPECT_EQ(record.source, c.source);
    EXPECT_EQ(record.isEnabled, c.enabled);
    EXPECT_EQ(record.browser, "Firefox");
    EXPECT_EQ(record.browserProfile, "default");
  }
  EXPECT_EQ(found.at("amo").version, "1.2.3");
  // This row was given no version, and the record then holds empty text.
  EXPECT_EQ(found.at("admin").version, "");
  EXPECT_TRUE(log->contains("extension entry has no 'id' field"));
}

TEST_F(FirefoxScannerTest, ProfilesCountOnlyInsideTheHomeAndReachedWithoutLinks) {
  // The same valid add-on goes into several folders, so a folder that yields nothing was refused
  // for where it lies or how it is reached, not for its content. The profile name in a record
  // tells which folder it came from.
  const auto addons = nlohmann::json::array({firefoxAddon("same", "app-profile")});
  writeFirefoxProfile(data / "relative", addons);
  writeFirefoxProfile(home / "absolute", addons);
  writeFirefoxProfile(dir / "outside", addons);
  // An object in place of the array: the profile is reached, but its add-on list has the wrong
  // type.
  writeFirefoxProfile(data / "badaddons", nlohmann::json::object({{"a", 1}}));
  fs::create_directory_symlink(dir / "outside", data / "linked");
  // "escape" begins with the text of the home's own path and still resolves beside it, so
  // comparing path prefixes alone would let it in. "linked" lies inside the home by name but is a
  // link to the outside folder. "rootonly" points to a folder the test does not create, yet it
  // must be refused for its place and not reported as missing.
  writeProfilesIni(
      "[Profile0]\nName=relative\nPath=relative\n"
      "[Profile1]\nName=absolute\nIsRelative=0\nPath=" +
      (home / "absolute").string() +
      "\n[Profile2]\nName=outside\nIsRelative=0\nPath=" + (dir / "outside").string() +
      "\n[Profile3]\nName=up\nPath=../../../outside\n"
      "[Profile4]\nName=escape\nIsRelative=0\nPath=" +
      (home / "../outside").string() +
      "\n[Profile5]\nName=rootonly\nIsRelative=0\nPath=" + (dir / "root" / "x").string() +
      "\n"
      "[Profile6]\nName=linked\nPath=linked\n"
      "[Profile7]\nName=gone\nPath=gone\n"
      "[Profile8]\nName=badaddons\nPath=badaddons\n");
  std::set<std::string> profiles;
  for (const auto& record : scan()) profiles.insert(record.browserProfile);
  EXPECT_EQ(profiles, (std::set<std::string>{"relative", "absolute"}));
  EXPECT_TRUE(
      log->contains("Firefox profile 'gone' listed in profiles.ini but directory not "
                    "found"));
  EXPECT_TRUE(
      log->contains("Firefox profile 'badaddons': extensions.json has no 'addons' array "
                    "— got type object"));
  // The text ends in "' at " to tell a refusal from the message for a missing folder, which goes
  // on with "' listed in profiles.ini".
  for (const auto* refused : {"outside", "up", "escape", "rootonly", "linked"})
    EXPECT_TRUE(log->contains(std::string("Firefox profile '") + refused + "' at ")) << refused;
}

TEST_F(FirefoxScannerTest, TheDataFolderIsTheFirstOfItsTwoPlacesThatExists) {
  // The home exists but is empty, so neither place is there; the log then names the first of the
  // two.
  fs::create_directories(home);
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(log->contains("Firefox data directory not found for user alice at " +
                            (home / kFirefoxData).string()));

  // The first place is still absent, so the scan has to go on to this one. The relative path "p"
  // is resolved against the folder that holds this profiles.ini.
  const auto esr = home / ".config/mozilla/firefox";
  writeFirefoxProfile(esr / "p", nlohmann::json::array({firefoxAddon("esr", "app-profile")}));
  testing_support::writeFile(esr / "profiles.ini", "[Profile0]\nPath=p\n");
  const auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].browserProfile, "p") << "a profile without a name goes by its path";
}

TEST(FirefoxRealProfileTest, ARealFirefoxProfileGivesItsSideloadedAddOnAlone) {
  const auto real = realBrowserProfiles();
  if (!real || !fs::exists(*real / "firefox"))
    GTEST_SKIP() << "Firefox ESR is not installed (scripts/install-deps.sh installs it)";
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  // Just the parent folders are made: the copy creates the last folder itself, but not the ones
  // above it.
  fs::create_directories((dir / "bob" / kFirefoxData).parent_path());
  // Links are copied as links. Otherwise the copy would follow them, and a link whose target is
  // gone would make it throw.
  fs::copy(*real / "firefox", dir / "bob" / kFirefoxData,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto found = FirefoxScanner().scan("bob", openHome(dir / "bob"));
  ASSERT_EQ(found.size(), 1u) << "built-ins, the theme and uBlock are left out";
  EXPECT_EQ(found[0].installSource, "Sideloaded");
  EXPECT_EQ(found[0].source, "Unknown");
  // These lines show that the built-in add-ons were read and left out for their location, not
  // overlooked.
  EXPECT_TRUE(log->contains("location='app-builtin-addons' is a browser built-in"));
  EXPECT_TRUE(log->contains("location='app-system-share' is a browser built-in"));
}

}  // namespace
