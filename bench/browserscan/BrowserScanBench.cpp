// The Chromium and Firefox scanners over 50 users, each with 3 Chrome and 3 Firefox profiles of
// 200 extensions, on a tmpfs the bench mounts. The baseline does the same file work by the same
// means: it lists the same folders and opens, reads and parses the same files through the same
// held-folder reader, with the same rule, caps and JSON selections, but builds no records and
// logs nothing. Rounds alternate which goes first. Reported: min and median seconds of each,
// the ratio per round (min and median), and the peak resident memory of a process that does
// one scan of all users and nothing else.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/config/util/JsonReader.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "platform/log/LogSystem.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"
#include "zvcored/tasks/inventory/browser/ChromiumScanner.h"
#include "zvcored/tasks/inventory/browser/FirefoxScanner.h"
#include "zvcored/tasks/inventory/browser/UserHome.h"

namespace {

namespace fs = std::filesystem;
using bench::Series;
using platform::HeldFolder;
using zv::tasks::BrowserScanLimits;
using zv::tasks::UserHome;

// The expected result follows from these counts: 50 users x 3 profiles x 200 extensions is 30,000
// records per browser, 60,000 for both. main checks its warm-up scan and the child's scan against
// that product, so the check follows when a count changes.
constexpr int kUsers = 50;
constexpr int kProfiles = 3;
constexpr int kExtensions = 200;

// Writes n in base 16 with the letters a to p as digits, right-aligned in 32 places, where 'a' is
// both the zero digit and the padding. 199 is 12 x 16 + 7, so its id ends in "mh"; 0 gives 32
// times 'a'. Different n give different ids, so no folder or settings key collides.
std::string extensionId(int n) {
  std::string id(32, 'a');
  for (int i = 31; n > 0; --i, n /= 16) id[i] = static_cast<char>('a' + n % 16);
  return id;
}

// create_directories accepts folders that exist already, so files that share a parent can be
// written in any order.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  testing_support::writeFile(file, text);
}

// Builds one home per user. The inner loop writes a manifest per extension at once but gathers the
// Chrome settings and the Firefox add-ons, which go out as one file per profile after it; the ini
// text gathers over the profiles and is written once per user. baselineAll opens each entry of
// google-chrome as a profile folder and exits if that fails, so nothing but profile folders may be
// put there.
void makeHomes(const fs::path& homes) {
  for (int user = 0; user < kUsers; ++user) {
    const auto home = homes / ("user" + std::to_string(user));
    std::string ini;
    for (int profile = 0; profile < kProfiles; ++profile) {
      const auto chrome = home / ".config/google-chrome" / ("Profile " + std::to_string(profile));
      nlohmann::json settings = nlohmann::json::object();
      nlohmann::json addons = nlohmann::json::array();
      for (int n = 0; n < kExtensions; ++n) {
        const auto id = extensionId(n);
        // One version folder per extension. baselineAll takes the first entry of the extension's
        // folder as the version, so there must be at least one.
        write(chrome / "Extensions" / id / "1.2.3_0/manifest.json",
              nlohmann::json{{"manifest_version", 3},
                             {"name", "Extension " + id},
                             {"version", "1.2.3"},
                             {"permissions", {"storage", "tabs"}},
                             {"update_url", "https://clients2.google.com/service/update2/crx"}}
                  .dump());
        // The key is the same id as the extension's folder name, which ties the settings entry to
        // its manifest.
        settings[id] = {{"location", 1},
                        {"from_webstore", true},
                        {"state", 1},
                        {"install_time", "13300000000000000"},
                        {"manifest", {{"name", "Extension " + id}, {"version", "1.2.3"}}}};
        addons.push_back({{"id", id + "@example.com"},
                          {"type", "extension"},
                          {"location", "app-profile"},
                          {"version", "4.5.6"},
                          {"active", true},
                          {"sourceURI", "https://addons.mozilla.org/firefox/downloads/x.xpi"},
                          {"defaultLocale", {{"name", "Add-on " + id}, {"creator", "someone"}}},
                          {"signedState", 2}});
      }
      // Holds no extension settings, so the entries come from Preferences alone, yet the file
      // still costs an open, a read and a parse.
      write(chrome / "Secure Preferences", R"({"protection": {"macs": {}}})");
      // The doubled braces matter: nlohmann makes an object from a list of key and value pairs, so
      // a single pair needs its own outer braces, or it would become a two-element array.
      write(
          chrome / "Preferences",
          nlohmann::json{{"extensions", {{"settings", settings}}}, {"browser", {{"x", 1}}}}.dump());
      const auto firefoxProfile = "p" + std::to_string(profile) + ".default";
      write(home / ".mozilla/firefox" / firefoxProfile / "extensions.json",
            nlohmann::json{{"schemaVersion", 36}, {"addons", addons}}.dump());
      // Path is relative to the folder of profiles.ini, so it is just the profile's folder name,
      // such as p0.default.
      ini += "[Profile" + std::to_string(profile) + "]\nName=p" + std::to_string(profile) +
             "\nIsRelative=1\nPath=" + firefoxProfile + "\n\n";
    }
    write(home / ".mozilla/firefox/profiles.ini", ini + "[General]\nVersion=2\n");
  }
}

// The scanners, as the inventory command runs them for each user; the number of records.
std::size_t scanAll(const fs::path& homes) {
  std::size_t records = 0;
  const auto chrome = zv::tasks::ChromiumScanner::chrome();
  const zv::tasks::FirefoxScanner firefox;
  for (int user = 0; user < kUsers; ++user) {
    const auto name = "user" + std::to_string(user);
    const auto home = UserHome::open(homes / name);
    // A home that can't be opened ends the process with status 1. In the --scan-once child that
    // status reaches the parent as a failed scan.
    if (!home) std::exit(1);
    // The loop carries on just the sizes, so records don't pile up over the 50 users and weigh on
    // the peak memory figure.
    records += chrome.scan(name, *home).size() + firefox.scan(name, *home).size();
  }
  return records;
}

// Unwraps a result or ends the process, since a baseline that skipped failed work would look
// faster than it is. The value is moved out explicitly because *value is not a plain local that
// return would move by itself.
template <typename T>
T orExit(std::expected<T, std::error_code> value) {
  if (!value) std::exit(1);
  return std::move(*value);
}

// The same file work without the scanners: the same listings, opens, reads and parses.
std::size_t baselineAll(const fs::path& homes) {
  // The paths follow the files makeHomes writes: "*" stands where settings is keyed by extension
  // id, "[]" where addons is an array. As statics the selections are built in the first call,
  // which is main's untimed one.
  static const zv::JsonReader::Selection kState{{"extensions", "settings", "*", "location"},
                                                {"extensions", "settings", "*", "from_webstore"},
                                                {"extensions", "settings", "*", "disable_reasons"}};
  static const zv::JsonReader::Selection kUpdateUrl{{"update_url"}};
  static const zv::JsonReader::Selection kAddon{
      {"addons", "[]", "type"},       {"addons", "[]", "id"},     {"addons", "[]", "location"},
      {"addons", "[]", "version"},    {"addons", "[]", "active"}, {"addons", "[]", "sourceURI"},
      {"addons", "[]", "signedState"}};
  // Counts the JSON files that parsed. For one user that is 3 x (2 + 200) Chrome files and 3
  // Firefox files, 609 in total; profiles.ini is not JSON and is not counted.
  std::size_t parsed = 0;
  for (int user = 0; user < kUsers; ++user) {
    const auto home = orExit(UserHome::open(homes / ("user" + std::to_string(user))));
    // A file that can't be read is passed over here without ending the run, unlike a folder that
    // fails in orExit.
    const auto read = [&](const HeldFolder& in, const fs::path& file, std::size_t cap,
                          const zv::JsonReader::Selection& keep) {
      if (const auto text = home.read(in, file, cap))
        parsed += zv::JsonReader::parseSelected(*text, keep).has_value();
    };
    // The answer is dropped; the call is made for its file work, as are the other contains calls
    // below.
    home.folder().contains(".config/google-chrome");
    const auto data = orExit(home.folder().folder(".config/google-chrome"));
    // The loop's reference to .entries keeps the whole temporary listing alive until the loop
    // ends.
    for (const auto& entry :
         orExit(data.list({.limit = BrowserScanLimits::kMaxDataFolderEntries})).entries) {
      const auto profile = orExit(data.folder(entry.name));
      profile.contains("Extensions");
      read(profile, "Secure Preferences", BrowserScanLimits::kMaxLargeFileBytes, kState);
      read(profile, "Preferences", BrowserScanLimits::kMaxLargeFileBytes, kState);
      const auto extensions = orExit(profile.folder("Extensions"));
      for (const auto& extension :
           orExit(extensions.list({.limit = BrowserScanLimits::kMaxExtensions})).entries) {
        const auto folder = orExit(extensions.folder(extension.name));
        const auto versions = orExit(folder.list({.limit = BrowserScanLimits::kMaxVersions}));
        // front() needs a non-empty listing, which makeHomes provides. The path stays relative to
        // the extension's folder: 1.2.3_0/manifest.json.
        const auto manifest = fs::path(versions.entries.front().name) / "manifest.json";
        folder.contains(manifest);
        read(folder, manifest, BrowserScanLimits::kMaxSmallFileBytes, kUpdateUrl);
      }
    }
    home.folder().contains(".mozilla/firefox");
    const auto firefox = orExit(home.folder().folder(".mozilla/firefox"));
    const auto ini = home.read(firefox, "profiles.ini", BrowserScanLimits::kMaxSmallFileBytes);
    // Uses the scanner's own ini parser, so that parsing weighs the same on both sides of the
    // ratio.
    for (const auto& listed : zv::tasks::FirefoxScanner::parseProfilesIni(*ini)) {
      const auto profile = orExit(firefox.folder(listed.path));
      read(profile, "extensions.json", BrowserScanLimits::kMaxLargeFileBytes, kAddon);
    }
  }
  return parsed;
}

// Drops every log line the scanners write, as the bench has no log to keep.
class DroppingSink : public platform::LogSink {
 public:
  void write(const platform::LogRecord&) override {}
};

// Peak resident memory (KiB) of this program run again to scan the homes once.
long scanOnceInAChild(const char* self, const fs::path& homes) {
  // The arguments match the --scan-once branch of main. execl does not search PATH, so self must
  // be a usable path to the program. If the exec fails, _exit ends the child without flushing its
  // copy of the parent's output buffers.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(self, self, "--scan-once", homes.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  // A failed exec (127), a wrong record count (1) or death by a signal all give -1, which main
  // prints in place of the peak.
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Done before the --scan-once branch, so the child drops its log lines as well.
  platform::LogSystem::removeAllSinks();
  platform::LogSystem::addSink(std::make_shared<DroppingSink>());
  if (argc == 3 && std::string(argv[1]) == "--scan-once")
    return scanAll(argv[2]) == 2u * kUsers * kProfiles * kExtensions ? 0 : 1;

  const auto arguments = bench::readBenchArguments(
      argc, argv, "browserscan_bench",
      "The Chromium and Firefox scanners over many users' homes on a tmpfs it mounts (root "
      "only), against the same file work without records, and the peak memory of one scan.",
      {{"rounds", "rounds of both", 5}});
  const int rounds = static_cast<int>(arguments.numbers[0]);
  // Must stay in scope to the end of main: the child started after the rounds reads the homes on
  // this same mount.
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) {
    std::fprintf(stderr, "browserscan_bench needs a tmpfs: %s\n", scratch.error().c_str());
    return 1;
  }
  const auto homes = (*scratch)->path() / "home";
  makeHomes(homes);
  // Both read what a scan reads, so neither pays for a first touch.
  const auto records = scanAll(homes);
  baselineAll(homes);
  // A scan that finds too little also does too little work, so its timing would mean nothing; the
  // bench stops before the rounds.
  if (records != 2u * kUsers * kProfiles * kExtensions) {
    std::fprintf(stderr, "the scanners found %zu records\n", records);
    return 1;
  }

  Series scanners, baseline, ratios;
  for (int round = 0; round < rounds; ++round) {
    double scan = 0, bare = 0;
    // With five rounds the baseline goes first in rounds 0, 2 and 4 and the scanners in 1 and 3,
    // so neither side always gains from what the other left in the caches.
    if (round % 2 == 0) {
      bare = bench::secondsOf([&] { baselineAll(homes); });
      scan = bench::secondsOf([&] { scanAll(homes); });
    } else {
      scan = bench::secondsOf([&] { scanAll(homes); });
      bare = bench::secondsOf([&] { baselineAll(homes); });
    }
    scanners.add(scan);
    baseline.add(bare);
    // Divides two times taken back to back, so a slow spell touches both. The median printed later
    // is that of these ratios, not the ratio of the two medians.
    ratios.add(scan / bare);
  }
  // Runs after the rounds so that the extra process does not disturb the timings.
  const long peak = scanOnceInAChild(argv[0], homes);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf(
      "browserscan bench: %d users x (%d Chrome + %d Firefox profiles) x %d extensions, "
      "%zu records, %d rounds\n",
      kUsers, kProfiles, kProfiles, kExtensions, records, rounds);
  std::printf("  baseline  min %.3f s  median %.3f s\n", baseline.min(), baseline.median());
  std::printf("  scanners  min %.3f s  median %.3f s\n", scanners.min(), scanners.median());
  std::printf("  ratio     min %.3f    median %.3f\n", ratios.min(), ratios.median());
  std::printf("  scanners' peak resident memory (one scan in its own process): %ld KiB\n", peak);
  std::printf("  load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
