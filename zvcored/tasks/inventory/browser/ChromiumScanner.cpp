/*
 * Finds the extensions of one Chromium-family browser in a user's home by walking data folder,
 * profiles, extension folders and version folders. For each profile the preferences are parsed
 * first into a map from extension id to state; the folders on disk then decide what is reported,
 * and the map only adds install source and enabled state. The manifest of the chosen version
 * supplies the store. Folder listings and file reads are bounded by BrowserScanLimits, and a
 * failure is logged or skipped at its own level, so the rest of the scan goes on.
 */
#include "zvcored/tasks/inventory/browser/ChromiumScanner.h"

#include <algorithm>
#include <cctype>

#include "base/config/names/Constants.h"
#include "base/config/util/JsonReader.h"
#include "zvcored/tasks/inventory/browser/ChromiumInstallSource.h"
#include "zvcored/tasks/inventory/browser/NaturalOrder.h"

namespace zv::tasks {
namespace {

using Json = nlohmann::json;

// The log category: "Chrome" gives "chromescanner".
std::string categoryOf(const std::string& browserName) {
  std::string category = browserName;
  std::ranges::transform(category, category.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return category + "scanner";
}

// A version folder's name up to its first "_".
std::string_view versionOf(std::string_view folderName) {
  // "1.2.3_0" gives "1.2.3"; a name without "_" is kept whole.
  return folderName.substr(0, folderName.find('_'));
}

// The entries of a folder that may not have opened, at most `limit`.
std::expected<platform::HeldFolder::Listing, std::error_code> listingOf(
    const std::expected<platform::HeldFolder, std::error_code>& folder, std::size_t limit) {
  // Passing the open error on gives callers one check for both failures. A listing in hand also
  // proves that the folder opened, which is why callers dereference the folder after testing the
  // listing alone.
  if (!folder) return std::unexpected(folder.error());
  return folder->list({.limit = limit});
}

std::optional<std::int64_t> integerOf(const Json& value) {
  // A number written as 1.0 is a float to the JSON library and gives nothing, as do strings and
  // booleans.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Accepts a single integer or an array of integers: 1 gives {1}, [1, 8] gives {1, 8} and [] gives
// an empty list. A missing member, another type or an array with a single non-integer in it gives
// nothing.
std::optional<std::vector<std::int64_t>> disableReasonsOf(const Json& settings) {
  const auto member = settings.find("disable_reasons");
  if (member == settings.end()) return std::nullopt;
  if (const auto single = integerOf(*member)) return std::vector<std::int64_t>{*single};
  if (!member->is_array()) return std::nullopt;
  std::vector<std::int64_t> reasons;
  for (const auto& reason : *member) {
    const auto value = integerOf(reason);
    if (!value) return std::nullopt;
    reasons.push_back(*value);
  }
  return reasons;
}

}  // namespace

// The category is made from browserName_, since the parameter has already been moved from. Members
// are initialised in declaration order, so browserName_ must stay declared before logger_.
ChromiumScanner::ChromiumScanner(std::string browserName, std::filesystem::path relativeDataPath)
    : browserName_(std::move(browserName)),
      relativeDataPath_(std::move(relativeDataPath)),
      logger_(std::string(Constants::ZVCore::bundleID), categoryOf(browserName_)) {}

ChromiumScanner ChromiumScanner::chrome() { return {"Chrome", ".config/google-chrome"}; }
ChromiumScanner ChromiumScanner::edge() { return {"Edge", ".config/microsoft-edge"}; }

std::vector<DiscoveredBrowserExtension> ChromiumScanner::scan(const std::string& userName,
                                                              const UserHome& home) const {
  const auto dataPath = (home.path() / relativeDataPath_).string();
  // An absent data folder is the ordinary case of a browser that is not installed, hence info and
  // not error.
  if (!home.folder().contains(relativeDataPath_)) {
    logger_.info("{} data directory not found for user {} at {} — {} may not be installed",
                 browserName_, userName, dataPath, browserName_);
    return {};
  }
  logger_.info("Scanning {} extensions for user {} at {}", browserName_, userName, dataPath);
  // This may hold an error. enumerateProfiles logs it and returns no names, so the loop below
  // never dereferences a folder that did not open.
  const auto data = home.folder().folder(relativeDataPath_);
  const auto names = enumerateProfiles(data, dataPath);
  logger_.info("Found {} {} profile(s) for user {}", names.size(), browserName_, userName);
  std::vector<DiscoveredBrowserExtension> found;
  for (const auto& name : names) {
    auto folder = data->folder(name);
    if (!folder) continue;  // gone since it was listed
    const Profile profile{name, std::move(*folder)};
    auto states = parsePreferencesFile(profile, "Secure Preferences", home);
    // The second file is read only when the first cannot be read, has no settings object or lists
    // no extensions; the two are never merged. If both give nothing, the profile is scanned with
    // an empty map.
    if (!states || states->empty()) states = parsePreferencesFile(profile, "Preferences", home);
    auto extensions = scanProfile(profile, states.value_or(States{}), userName, home);
    std::ranges::move(extensions, std::back_inserter(found));
  }
  logger_.info("Found {} {} extensions total for user {}", found.size(), browserName_, userName);
  return found;
}

// Takes as a profile any real folder that contains "Extensions", whatever its own name. A failure
// to open or list the data folder gives an empty list.
std::vector<std::string> ChromiumScanner::enumerateProfiles(
    const std::expected<platform::HeldFolder, std::error_code>& data,
    const std::string& dataPath) const {
  const auto listing = listingOf(data, BrowserScanLimits::kMaxDataFolderEntries);
  if (!listing) {
    logger_.error("Failed to enumerate {} profiles in {}: {}", browserName_, dataPath,
                  listing.error().message());
    return {};
  }
  if (listing->leftOut > 0)
    logger_.error("{} data folder {}: {} entries beyond the first {} left out", browserName_,
                  dataPath, listing->leftOut, BrowserScanLimits::kMaxDataFolderEntries);
  std::vector<std::string> profiles;
  std::size_t profilesLeftOut = 0;
  for (const auto& entry : listing->entries) {
    // Links are skipped even if they lead to a folder, and logged, unlike plain files, which are
    // passed over silently.
    if (entry.kind == platform::HeldFolder::EntryKind::link) {
      logger_.debug("{} profile candidate '{}' is a link — skipping", browserName_, entry.name);
      continue;
    }
    if (entry.kind != platform::HeldFolder::EntryKind::folder) continue;
    if (!data->contains(std::filesystem::path(entry.name) / "Extensions")) continue;
    // Tested after the "Extensions" check, so other folders do not use up the limit. The loop goes
    // on past it to count the profiles left out for the log.
    if (profiles.size() == BrowserScanLimits::kMaxProfiles) {
      ++profilesLeftOut;
      continue;
    }
    profiles.push_back(entry.name);
  }
  if (profilesLeftOut > 0)
    logger_.error("{} data folder {}: {} profiles beyond the first {} left out", browserName_,
                  dataPath, profilesLeftOut, BrowserScanLimits::kMaxProfiles);
  return profiles;
}

// Reports one entry per extension folder, at its chosen version. A state without a folder is
// ignored, and a folder without a state is still reported, as enabled and with install source
// "Unknown".
std::vector<DiscoveredBrowserExtension> ChromiumScanner::scanProfile(const Profile& profile,
                                                                     const States& states,
                                                                     const std::string& userName,
                                                                     const UserHome& home) const {
  auto extensionsFolder = profile.folder.folder("Extensions");
  const auto listing = listingOf(extensionsFolder, BrowserScanLimits::kMaxExtensions);
  if (!listing) {
    logger_.error("Failed to read {} Extensions/ directory in profile '{}': {}", browserName_,
                  profile.name, listing.error().message());
    return {};
  }
  if (listing->leftOut > 0)
    logger_.error("{} profile '{}' of user {}: {} extension folders beyond the first {} left out",
                  browserName_, profile.name, userName, listing->leftOut,
                  BrowserScanLimits::kMaxExtensions);
  std::vector<DiscoveredBrowserExtension> found;
  for (const auto& entry : listing->entries) {
    const std::string& id = entry.name;
    // An entry that cannot be opened as a folder comes out as an error in versions, so it costs
    // only itself.
    auto extension = extensionsFolder->folder(id);
    const auto versions = listingOf(extension, BrowserScanLimits::kMaxVersions);
    if (!versions) {
      logger_.error("{} extension '{}': failed to read version directories: {}", browserName_, id,
                    versions.error().message());
      continue;
    }
    if (versions->leftOut > 0)
      logger_.error("{} extension '{}': {} version entries beyond the first {} left out",
                    browserName_, id, versions->leftOut, BrowserScanLimits::kMaxVersions);
    // Must come before front() below, which is undefined on an empty list.
    if (versions->entries.empty()) {
      logger_.debug("{} extension '{}': no version directories found — skipping", browserName_, id);
      continue;
    }
    // The first listed of equal versions stays chosen.
    const std::string* chosen = &versions->entries.front().name;
    // Only the parts before "_" are compared, so "2.0_0" and "2.0_1" tie. The whole folder name is
    // kept because the manifest path needs it; chosen points into versions and is valid only as
    // long as that listing.
    for (const auto& version : versions->entries)
      if (naturalCompare(versionOf(*chosen), versionOf(version.name)) < 0) chosen = &version.name;
    // Only the chosen version is looked at; an older one is not tried when its manifest is
    // missing.
    const auto manifest = std::filesystem::path(*chosen) / "manifest.json";
    if (!extension->contains(manifest)) {
      logger_.debug("{} extension '{}': no manifest.json in {} — skipping", browserName_, id,
                    *chosen);
      continue;
    }
    const std::string version(versionOf(*chosen));
    const auto state = states.find(id);
    const bool hasState = state != states.end();
    if (!hasState)
      logger_.info(
          "{} extension '{}': no preferences state found — install source will be "
          "'Unknown'",
          browserName_, id);
    // hasState guards the iterator, which must not be dereferenced at end().
    const auto location = hasState ? state->second.location : std::nullopt;
    const auto installSource =
        ChromiumInstallSource::resolve(location, hasState && state->second.fromWebStore);
    if (!installSource) {
      logger_.debug("{} extension '{}': location={} is a browser built-in — skipping", browserName_,
                    id, location.value_or(0));
      continue;
    }
    // Disabled only when the preferences give at least one reason: [1] is disabled, while [], a
    // missing or malformed list and a missing state all count as enabled.
    const bool isEnabled =
        !hasState || !state->second.disableReasons || state->second.disableReasons->empty();
    // Read last, so manifests of extensions already skipped are not opened. A manifest without a
    // usable address gives "Unknown".
    const auto source = SourceResolver::resolve(readManifestUpdateUrl(*extension, manifest, home));
    logger_.debug("{} found extension storeId={} version={} source={} installSource={} enabled={}",
                  browserName_, id, version, source, *installSource, isEnabled);
    found.push_back({.storeId = id,
                     .browser = browserName_,
                     .source = source,
                     .userName = userName,
                     .browserProfile = profile.name,
                     .version = version,
                     .isEnabled = isEnabled,
                     .installSource = *installSource});
  }
  return found;
}

// Gives nothing for every kind of failure and tells them apart only in the log: an unreadable file
// is debug, invalid JSON is an error, and an absent or non-string address is not logged.
std::optional<std::string> ChromiumScanner::readManifestUpdateUrl(
    const platform::HeldFolder& extension, const std::filesystem::path& manifest,
    const UserHome& home) const {
  const auto path = (extension.path() / manifest).string();
  const auto text = home.read(extension, manifest, BrowserScanLimits::kMaxSmallFileBytes);
  if (!text) {
    logger_.debug("{} extension manifest read failed at {}: {}", browserName_, path,
                  text.error().message());
    return std::nullopt;
  }
  static const JsonReader::Selection kUpdateUrl{{"update_url"}};
  const auto json = JsonReader::parseSelected(*text, kUpdateUrl);
  if (!json || !json->is_object()) {
    // json is tested again because error() may be called only when there is no value; a valid
    // document that is not an object has no error to print.
    logger_.error("{} extension manifest is not valid JSON: {}{}", browserName_, path,
                  json ? std::string(" (not an object)")
                       : fmt::format(" ({} at byte {})", json.error().kind, json.error().offset));
    return std::nullopt;
  }
  const auto url = json->find("update_url");
  if (url == json->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

std::optional<ChromiumScanner::States> ChromiumScanner::parsePreferencesFile(
    const Profile& profile, const std::string& file, const UserHome& home) const {
  const auto text = home.read(profile.folder, file, BrowserScanLimits::kMaxLargeFileBytes);
  if (!text) {
    // A missing file is expected, since the caller tries two names, so it is not logged.
    if (text.error() != std::errc::no_such_file_or_directory)
      logger_.debug("{} profile '{}': {} not read: {}", browserName_, profile.name, file,
                    text.error().message());
    return std::nullopt;
  }
  return parsePreferences(*text);
}

// Gives nothing when there is no extensions.settings object and an empty map when that object has
// no usable entries. scan treats both as a reason to try the next file.
std::optional<ChromiumScanner::States> ChromiumScanner::parsePreferences(std::string_view text) {
  // These paths match the members read in the loop below, with "*" in the place of the extension
  // id; keep the two in step.
  static const JsonReader::Selection kStateMembers{
      {"extensions", "settings", "*", "location"},
      {"extensions", "settings", "*", "from_webstore"},
      {"extensions", "settings", "*", "disable_reasons"}};
  const auto json = JsonReader::parseSelected(text, kStateMembers);
  if (!json || !json->is_object()) return std::nullopt;
  const auto extensions = json->find("extensions");
  if (extensions == json->end() || !extensions->is_object()) return std::nullopt;
  const auto settings = extensions->find("settings");
  if (settings == extensions->end() || !settings->is_object()) return std::nullopt;
  States states;
  for (const auto& [id, value] : settings->items()) {
    if (!value.is_object()) continue;
    const auto fromWebStore = value.find("from_webstore");
    // The contains test is needed because operator[] on a const JSON object is undefined for a
    // missing key. Likewise is_boolean comes before get<bool>, which throws on another type; a
    // flag that is not a boolean counts as false.
    states[id] = {
        .location = value.contains("location") ? integerOf(value["location"]) : std::nullopt,
        .fromWebStore =
            fromWebStore != value.end() && fromWebStore->is_boolean() && fromWebStore->get<bool>(),
        .disableReasons = disableReasonsOf(value)};
  }
  return states;
}

}  // namespace zv::tasks
