// The Chromium scanner on homes the tests write from the browsers' file formats, and on the
// profile a real Chromium leaves behind.
#include <gtest/gtest.h>

#include <set>

#include "testing/support/TestRoot.h"
#include "zvcored/tasks/inventory/browser/ChromiumInstallSource.h"
#include "zvcored/tasks/inventory/browser/ChromiumScanner.h"
#include "zvcored/tasks/inventory/browser/NaturalOrder.h"
#include "zvcored/tasks/inventory/browser/tests/BrowserHomes.h"

using namespace zv::tasks;
using namespace browser_tests;

namespace {

// Each test writes a home below a temporary folder, scans it and compares records or log lines.
class ChromiumScannerTest : public ::testing::Test {
 protected:
  std::vector<DiscoveredBrowserExtension> scanChrome() {
    // Opens the home anew for each scan, so a test can change files between two calls. It throws
    // if the home folder doesn't exist.
    return ChromiumScanner::chrome().scan("alice", openHome(home));
  }

  testing_support::TempDir dir;
  // Each path builds on the one before, so the declaration order has to stay.
  fs::path home = dir / "alice";
  fs::path data = home / kChromeData;
  fs::path profile = data / "Default";
  testing_support::LogCapture log;
};

// Runs of digits compare as numbers of any length, so 10 is greater than 9 and 01 equals 1. Other
// characters compare by byte, which puts "B" (66) before "a" (97).
TEST(NaturalOrderTest, ComparesDigitRunsByValueAndEverythingElseByByte) {
  // 400 digits fit no integer type, so the comparison can't rely on converting a run to a number.
  // With a 1 in front the run has 401 digits and is the greater.
  const std::string longRun(400, '9');
  const struct {
    std::string a, b;
    std::strong_ordering order;
  } cases[] = {
      {"1.10.0", "1.9.0", std::strong_ordering::greater},
      {"2.0", "2.0", std::strong_ordering::equal},
      {"01.2", "1.2", std::strong_ordering::equal},
      {"3.1", "3.1.1", std::strong_ordering::less},
      {longRun, "1" + longRun, std::strong_ordering::less},
      {"1" + std::string(30, '0'), "99999999999999999999", std::strong_ordering::greater},
      {"1.0a", "1.0b", std::strong_ordering::less},
      {"B", "a", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(naturalCompare(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Comparing 0 with an ordering reverses it, less becoming greater, so each case also checks
    // that swapping the arguments swaps the result.
    EXPECT_EQ(naturalCompare(c.b, c.a), 0 <=> c.order) << c.b << " vs " << c.a;
  }
}

// The version is the folder name up to the underscore, and the newest folder is picked by natural
// order before its manifest is looked for.
TEST_F(ChromiumScannerTest, ReportsTheNewestVersionFolderOnlyWhenItHasAManifest) {
  // By bytes 1.9.0 would win, since "9" is above "1"; by value 10 beats 9 and 1.10.0 is reported.
  addChromiumExtension(profile, "natural", "1.9.0_0");
  addChromiumExtension(profile, "natural", "1.10.0_0");
  // Both folders give version 2.0, so two installs of one version must still make one record.
  addChromiumExtension(profile, "equal", "2.0_0");
  addChromiumExtension(profile, "equal", "2.0_1");
  // Without an underscore the whole folder name is the version.
  addChromiumExtension(profile, "plain", "3.1");
  addChromiumExtension(profile, "newestbare", "1.0_0");
  addChromiumExtension(profile, "newestbare", "2.0_0", std::nullopt);
  // A folder without versions and a plain file both stand where an extension is expected; each is
  // logged and skipped without ending the scan.
  fs::create_directories(profile / "Extensions/Temp");
  testing_support::writeFile(profile / "Extensions/stray-file", "x");

  const auto found = byId(scanChrome());
  // natural, equal and plain; the other three entries give no record.
  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("natural").version, "1.10.0");
  EXPECT_EQ(found.at("equal").version, "2.0");
  EXPECT_EQ(found.at("plain").version, "3.1");
  EXPECT_FALSE(found.contains("newestbare")) << "an older folder is not tried";
  EXPECT_TRUE(log->contains("Chrome extension 'Temp': no version directories found"));
  EXPECT_TRUE(log->contains("Chrome extension 'stray-file': failed to read version directories"));
  EXPECT_TRUE(log->contains("Chrome extension 'newestbare': no manifest.json in 2.0_0"));
}

// The table covers locations from -1 to 11, a location of the wrong type and a missing one. A
// number in disable_reasons, even 0, means disabled, while an empty list or a text leaves the
// extension enabled.
TEST_F(ChromiumScannerTest, InstallSourceAndEnabledStateComeFromTheProfilesPreferences) {
  const struct {
    std::string id;
    nlohmann::json settings;                   // null: no state at all
    std::optional<std::string> installSource;  // nothing: built in, not reported
    bool enabled;
  } cases[] = {
      {"locminus", {{"location", -1}}, "Unknown", true},
      {"loc0", {{"location", 0}}, "Unknown", true},
      {"loc1", {{"location", 1}}, "Sideloaded", true},
      {"loc1store", {{"location", 1}, {"from_webstore", true}}, "WebStore", true},
      {"loc2", {{"location", 2}}, "Sideloaded", true},
      {"loc3", {{"location", 3}}, "Sideloaded", true},
      {"loc4", {{"location", 4}}, "DevMode", true},
      {"loc5", {{"location", 5}}, std::nullopt, true},
      {"loc6", {{"location", 6}, {"from_webstore", false}}, "Sideloaded", true},
      {"loc6store", {{"location", 6}, {"from_webstore", true}}, "WebStore", true},
      {"loc7", {{"location", 7}}, "Enterprise", true},
      {"loc8", {{"location", 8}}, "DevMode", true},
      {"loc9", {{"location", 9}}, "Enterprise", true},
      {"loc10", {{"location", 10}}, std::nullopt, true},
      {"loc11", {{"location", 11}}, "Unknown", true},
      {"loctext", {{"location", "1"}}, "Unknown", true},
      {"locnone", nlohmann::json::object(), "Unknown", true},
      {"nostate", nullptr, "Unknown", true},
      {"reasonzero", {{"location", 1}, {"disable_reasons", 0}}, "Sideloaded", false},
      {"reasonsempty",
       {{"location", 1}, {"disable_reasons", nlohmann::json::array()}},
       "Sideloaded",
       true},
      {"reasonsone", {{"location", 1}, {"disable_reasons", {1}}}, "Sideloaded", false},
      {"reasontext", {{"location", 1}, {"disable_reasons", "x"}}, "Sideloaded", true},
  };
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& c : cases) {
    addChromiumExtension(profile, c.id, "1.0_0");
    // A null leaves the extension out of the file altogether, which differs from "locnone", whose
    // entry is there but empty.
    if (!c.settings.is_null()) settings[c.id] = c.settings;
  }
  // An entry that is not an object must not stop the others from being read.
  settings["notanobject"] = 3;
  testing_support::writeFile(profile / "Preferences", preferences(settings));

  const auto found = byId(scanChrome());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Built-in extensions have to be missing from the result, and the loop moves on because at()
    // would throw for them.
    if (!c.installSource) {
      EXPECT_FALSE(found.contains(c.id));
      continue;
    }
    ASSERT_TRUE(found.contains(c.id));
    EXPECT_EQ(found.at(c.id).installSource, *c.installSource);
    EXPECT_EQ(found.at(c.id).isEnabled, c.enabled);
  }
  EXPECT_TRUE(log->contains("Chrome extension 'nostate': no preferences state found"));
  EXPECT_TRUE(log->contains("Chrome extension 'loc5': location=5 is a browser built-in"));
}

// One file is chosen for the whole profile, not for each extension: Secure Preferences if it holds
// any extension state, otherwise Preferences.
TEST_F(ChromiumScannerTest, SecurePreferencesWithAnyStateShadowPreferencesWhole) {
  addChromiumExtension(profile, "insecure", "1.0_0");
  addChromiumExtension(profile, "inboth", "1.0_0");
  testing_support::writeFile(profile / "Preferences", preferences({{"insecure", {{"location", 4}}},
                                                                   {"inboth", {{"location", 4}}}}));
  testing_support::writeFile(profile / "Secure Preferences",
                             preferences({{"inboth", {{"location", 7}}}}));
  auto found = byId(scanChrome());
  // Location 7 from the secure file wins over location 4. The other extension is missing from the
  // secure file, so its location 4 is not used and its source is unknown.
  EXPECT_EQ(found.at("inboth").installSource, "Enterprise");
  EXPECT_EQ(found.at("insecure").installSource, "Unknown") << "the two files are never merged";

  // With no state in it (as a real Chromium's, which holds only "protection"), the other file.
  testing_support::writeFile(profile / "Secure Preferences",
                             R"({"protection": {"macs": {}}, "extensions": {"settings": {}}})");
  // Scanned again after the secure file lost its states; now both read location 4 from
  // Preferences.
  found = byId(scanChrome());
  EXPECT_EQ(found.at("inboth").installSource, "DevMode");
  EXPECT_EQ(found.at("insecure").installSource, "DevMode");
}

// The resolver is checked alone first, then through the scanner. The host is matched regardless of
// case, and an unknown host, an empty address and no address all give "Unknown".
TEST_F(ChromiumScannerTest, TheStoreIsNamedByTheHostInTheManifestsUpdateAddress) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://clients2.google.com/service/update2/crx", "Chrome"},
      {"HTTPS://CLIENTS2.GOOGLE.COM/service/update2/crx", "Chrome"},
      {"https://edge.microsoft.com/extensionwebstorebase/v1/crx", "Edge"},
      {"https://addons.mozilla.org/update", "Firefox"},
      {"https://updates.example.com/x.xml", "Unknown"},
      {"", "Unknown"},
      {std::nullopt, "Unknown"},
  };
  for (const auto& [url, store] : cases) {
    EXPECT_EQ(SourceResolver::resolve(url), store) << url.value_or("(none)");
  }
  addChromiumExtension(profile, "fromchrome", "1.0_0",
                       updateManifest("https://clients2.google.com/service/update2/crx"));
  addChromiumExtension(profile, "nourl", "1.0_0");
  // The manifest file exists, which is enough for the extension to be reported; only what would be
  // read from it is lost.
  addChromiumExtension(profile, "broken", "1.0_0", "{not json");
  const auto found = byId(scanChrome());
  EXPECT_EQ(found.at("fromchrome").source, "Chrome");
  EXPECT_EQ(found.at("nourl").source, "Unknown");
  EXPECT_EQ(found.at("broken").source, "Unknown") << "a broken manifest still reports it";
  EXPECT_TRUE(log->contains("Chrome extension manifest is not valid JSON"));
}

// A profile is recognised by its extensions and not by its name, so guest and system profiles
// count too.
TEST_F(ChromiumScannerTest, EveryVisibleFolderWithExtensionsIsAProfile) {
  for (const auto* name : {"Default", "Profile 1", "Guest Profile", "System Profile"})
    addChromiumExtension(data / name, "same", "1.0_0");
  // Has an extension, so only the leading dot keeps it out.
  addChromiumExtension(data / ".Hidden", "hidden", "1.0_0");
  // A visible folder without extensions and a plain file, neither of which may count as a profile.
  fs::create_directories(data / "Crashpad");
  testing_support::writeFile(data / "Local State", "{}");

  std::set<std::string> profiles;
  for (const auto& record : scanChrome()) {
    // Also fails if the hidden folder were scanned, since its extension has another id.
    EXPECT_EQ(record.storeId, "same");
    EXPECT_EQ(record.browser, "Chrome");
    EXPECT_EQ(record.userName, "alice");
    profiles.insert(record.browserProfile);
  }
  EXPECT_EQ(profiles,
            (std::set<std::string>{"Default", "Profile 1", "Guest Profile", "System Profile"}));
  EXPECT_TRUE(log->contains("Found 4 Chrome profile(s) for user alice"));
}

TEST_F(ChromiumScannerTest, AUserWithoutTheBrowserGivesNothingAndOneLine) {
  // The home itself has to exist, because openHome throws otherwise; only the browser's data
  // folder is missing.
  fs::create_directories(home);
  EXPECT_TRUE(ChromiumScanner::edge().scan("alice", openHome(home)).empty());
  // Exactly one line, so a user without the browser doesn't fill the log.
  EXPECT_EQ(log->count("Edge data directory not found for user alice at " +
                       (home / kEdgeData).string() + " — Edge may not be installed"),
            1u);
}

TEST(ChromiumRealProfileTest, ARealChromiumProfileGivesItsSideloadedExtensionAlone) {
  const auto real = realBrowserProfiles();
  if (!real) GTEST_SKIP() << "Chromium is not installed (scripts/install-deps.sh installs it)";
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  // The copy creates the last folder of its target but not the parents, so .config has to be there
  // first.
  fs::create_directories(dir / "bob/.config");
  // The profile is placed where Chrome keeps its data, so the Chrome scanner finds it. Links are
  // copied as links, because following one that points nowhere would make the copy fail.
  fs::copy(*real / "chromium", dir / "bob" / kChromeData,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto found = ChromiumScanner::chrome().scan("bob", openHome(dir / "bob"));
  // Asserted before found[0] is used.
  ASSERT_EQ(found.size(), 1u) << "the PDF component is built in";
  EXPECT_EQ(found[0].version, "1.10.0");
  EXPECT_EQ(found[0].installSource, "Sideloaded");
  EXPECT_EQ(found[0].source, "Chrome");
  EXPECT_EQ(found[0].isEnabled, true);
  EXPECT_EQ(found[0].browserProfile, "Default");
  // The browser itself left this folder behind, so the hand-written case of the same name matches
  // real data.
  EXPECT_TRUE(log->contains("Chrome extension 'Temp': no version directories found"));
}

}  // namespace
