#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/TempDir.h"
#include "zvcored/tasks/inventory/browser/DiscoveredBrowserExtension.h"
#include "zvcored/tasks/inventory/browser/UserHome.h"

namespace browser_tests {

namespace fs = std::filesystem;
using zv::tasks::DiscoveredBrowserExtension;

inline constexpr const char* kChromeData = ".config/google-chrome";
inline constexpr const char* kEdgeData = ".config/microsoft-edge";
inline constexpr const char* kFirefoxData = ".mozilla/firefox";

// An extension folder of a Chromium profile, with a manifest in its version folder unless
// there is none.
inline void addChromiumExtension(
    const fs::path& profile, const std::string& id, const std::string& versionFolder,
    const std::optional<std::string>& manifest = std::string(R"({"manifest_version": 3})")) {
  const auto folder = profile / "Extensions" / id / versionFolder;
  fs::create_directories(folder);
  if (manifest) testing_support::writeFile(folder / "manifest.json", *manifest);
}

// A preference file's text with these extension settings.
inline std::string preferences(const nlohmann::json& settings) {
  return nlohmann::json{{"extensions", {{"settings", settings}}}}.dump();
}

inline std::string updateManifest(const std::string& updateUrl) {
  return nlohmann::json{{"manifest_version", 3}, {"update_url", updateUrl}}.dump();
}

// One Firefox add-on object of extensions.json.
inline nlohmann::json firefoxAddon(const std::string& id, const std::string& location,
                                   nlohmann::json more = nlohmann::json::object()) {
  more["id"] = id;
  if (!more.contains("type")) more["type"] = "extension";
  more["location"] = location;
  return more;
}

// A Firefox profile folder of the data folder, listed in profiles.ini by the caller.
inline void writeFirefoxProfile(const fs::path& folder, const nlohmann::json& addons) {
  testing_support::writeFile(folder / "extensions.json",
                             nlohmann::json{{"schemaVersion", 36}, {"addons", addons}}.dump());
}

inline zv::tasks::UserHome openHome(const fs::path& home) {
  auto opened = zv::tasks::UserHome::open(home);
  if (!opened) throw std::runtime_error("cannot open " + home.string());
  return std::move(*opened);
}

// The records by store id; a test that expects one record per id asserts the count itself.
inline std::map<std::string, DiscoveredBrowserExtension> byId(
    const std::vector<DiscoveredBrowserExtension>& records) {
  std::map<std::string, DiscoveredBrowserExtension> map;
  for (const auto& record : records) map.emplace(record.storeId, record);
  return map;
}

// Where the real browsers' artefacts are (testing/browserprofiles/make-real-profiles.sh),
// made once per test program; nothing when no browser is installed.
std::optional<fs::path> realBrowserProfiles();

}  // namespace browser_tests
