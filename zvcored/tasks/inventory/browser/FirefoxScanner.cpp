/*
 * Turns one user's Firefox data folder into a list of extension records. The scan holds the data
 * folder open while the listed profiles are parsed and each folder is tested by opening it; a
 * second pass opens each one again and filters the entries of its "extensions.json". Profiles
 * carry a pointer to the held data folder or to the home, so both must outlive them. A failed step
 * is logged and yields an empty result, so one broken profile does not stop the others.
 */
#include "zvcored/tasks/inventory/browser/FirefoxScanner.h"

#include "base/config/names/Constants.h"
#include "base/config/util/JsonReader.h"

namespace zv::tasks {
namespace {

using Json = nlohmann::json;

std::string_view trimmed(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  // A blank line has no first character to keep; leaving here also means the second search below
  // must succeed.
  if (first == std::string_view::npos) return {};
  const auto last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1);
}

// A member of another type counts as absent, because get<std::string>() would throw on it. Callers
// therefore need no type check of their own.
std::optional<std::string> stringMember(const Json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The path below the home that an absolute profile path names, or nothing when it lies
// elsewhere.
std::optional<std::filesystem::path> belowHome(const std::filesystem::path& absolute,
                                               const std::filesystem::path& home) {
  // Works on the text of the paths alone, so links are not resolved here. With home "/home/ann",
  // "/home/ann/x/../p" gives "p", while "/home/bob/p" gives "../bob/p" and is refused for its
  // leading "..".
  const auto relative = absolute.lexically_normal().lexically_relative(home.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace

FirefoxScanner::FirefoxScanner()
    : logger_(std::string(Constants::ZVCore::bundleID), "firefoxscanner") {}

// Collects keys into one pending entry and stores it when the next profile header or the end of
// the text arrives, so the keys of a section may come in any order.
std::vector<FirefoxScanner::ListedProfile> FirefoxScanner::parseProfilesIni(std::string_view text) {
  std::vector<ListedProfile> profiles;
  ListedProfile pending;
  bool hasPath = false;
  // Drops an entry that never had a "Path=", and resets everything so that a name or a relative
  // flag cannot leak into the next section.
  const auto commit = [&] {
    if (hasPath) profiles.push_back(pending);
    pending = {};
    hasPath = false;
  };
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trimmed(text.substr(0, end));
    // The last line may lack a newline; taking the whole rest then empties the text and ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("[Profile")) {
      commit();
    } else if (line.starts_with("Path=")) {
      pending.path = line.substr(5);
      hasPath = true;
    } else if (line.starts_with("IsRelative=")) {
      // A value ending in "1" means relative and any other value absolute; without this key the
      // entry keeps its default of relative.
      pending.isRelative = line.ends_with("1");
    } else if (line.starts_with("Name=")) {
      pending.name = std::string(line.substr(5));
    }
  }
  // No header follows the last section, so it has to be stored here.
  commit();
  return profiles;
}

std::string FirefoxScanner::installSource(std::string_view location, std::string_view sourceURI,
                                          const Json& addon) {
  // The location decides first: an administrator's add-on is "Enterprise" whatever its address or
  // signature says.
  if (location == "app-system-profile") return "Enterprise";
  if (location != "app-profile") return "Unknown";
  if (sourceURI.find(kAddonsHost) != std::string_view::npos ||
      sourceURI.find(kAddonsDownloadHost) != std::string_view::npos)
    return "WebStore";
  if (!sourceURI.empty() && !sourceURI.starts_with("file://")) return "Sideloaded";
  const auto signedState = addon.find("signedState");
  if (signedState != addon.end() && signedState->is_number_integer() &&
      signedState->get<std::int64_t>() == 2)
    return "WebStore";
  return "Sideloaded";
}

std::vector<DiscoveredBrowserExtension> FirefoxScanner::scan(const std::string& userName,
                                                             const UserHome& home) const {
  // Starting with the first candidate gives the "not found" message below a path to name when
  // neither folder exists.
  std::string_view dataFolder = kDataFolders[0];
  for (const auto candidate : kDataFolders) {
    if (!home.folder().contains(candidate)) continue;
    dataFolder = candidate;
    break;
  }
  const auto dataPath = (home.path() / dataFolder).string();
  if (!home.folder().contains(dataFolder)) {
    logger_.info(
        "Firefox data directory not found for user {} at {} — Firefox may not be "
        "installed",
        userName, dataPath);
    return {};
  }
  logger_.info("Scanning Firefox extensions for user {} at {}", userName, dataPath);
  // Must stay alive until the loop over the profiles ends, since profiles with a relative path
  // point to this folder.
  const auto data = home.folder().folder(dataFolder);
  const auto profiles = data ? enumerateProfiles(*data, home) : std::vector<Profile>{};
  if (!data)
    logger_.error("Failed to read Firefox profiles.ini at {}/profiles.ini: {}", dataPath,
                  data.error().message());
  logger_.info("Found {} Firefox profile(s) for user {}", profiles.size(), userName);
  std::vector<DiscoveredBrowserExtension> found;
  for (const auto& profile : profiles) {
    auto extensions = scanProfile(profile, userName, home);
    logger_.info("Found {} extension(s) in Firefox profile '{}'", extensions.size(), profile.name);
    std::ranges::move(extensions, std::back_inserter(found));
  }
  logger_.info("Found {} Firefox extensions total for user {}", found.size(), userName);
  return found;
}

std::vector<FirefoxScanner::Profile> FirefoxScanner::enumerateProfiles(
    const platform::HeldFolder& data, const UserHome& home) const {
  const auto text = home.read(data, "profiles.ini", BrowserScanLimits::kMaxSmallFileBytes);
  if (!text) {
    logger_.error("Failed to read Firefox profiles.ini at {}: {}",
                  (data.path() / "profiles.ini").string(), text.error().message());
    return {};
  }
  const auto listed = parseProfilesIni(*text);
  std::vector<Profile> profiles;
  for (const auto& entry : listed) {
    // Counts the profiles that opened, not the listed ones, so entries skipped for a missing
    // folder do not use up the limit.
    if (profiles.size() == BrowserScanLimits::kMaxProfiles) {
      logger_.error("Firefox profiles.ini at {}: {} profiles beyond the first {} left out",
                    data.path().string(), listed.size() - profiles.size(),
                    BrowserScanLimits::kMaxProfiles);
      break;
    }
    if (auto profile = commitProfile(entry, data, home)) profiles.push_back(std::move(*profile));
  }
  return profiles;
}

std::optional<FirefoxScanner::Profile> FirefoxScanner::commitProfile(
    const ListedProfile& listed, const platform::HeldFolder& data, const UserHome& home) const {
  const std::string name = listed.name.value_or(listed.path);
  const std::filesystem::path path =
      listed.isRelative ? data.path() / listed.path : std::filesystem::path(listed.path);
  // A relative entry is opened from the data folder. An absolute one is rewritten as a path below
  // the home and opened from there, so neither is opened by its absolute path.
  const platform::HeldFolder* base = &data;
  std::optional<std::filesystem::path> relative = std::filesystem::path(listed.path);
  if (!listed.isRelative) {
    base = &home.folder();
    // An entry marked as not relative whose path is not absolute either has no usable base; it
    // becomes an invalid_argument error below, like a path outside the home.
    relative = path.is_absolute() ? belowHome(path, home.path()) : std::nullopt;
  }
  const auto folder = relative
                          ? base->folder(*relative)
                          : std::expected<platform::HeldFolder, std::error_code>(
                                std::unexpected(std::make_error_code(std::errc::invalid_argument)));
  if (folder) {
    logger_.debug("Firefox profile '{}' found at {}", name, path.string());
    // Only the base and the relative path are kept; the opened folder is closed on return.
    return Profile{name, base, *relative, path};
  }
  // A listed folder that is gone is logged as information only; every other failure is logged as
  // an error.
  if (folder.error() == std::errc::no_such_file_or_directory)
    logger_.info(
        "Firefox profile '{}' listed in profiles.ini but directory not found at {} — "
        "skipping",
        name, path.string());
  else
    logger_.error(
        "Firefox profile '{}' at {} is not a folder inside the user's home reached "
        "without a link — skipping",
        name, path.string());
  return std::nullopt;
}

std::vector<DiscoveredBrowserExtension> FirefoxScanner::scanProfile(const Profile& profile,
                                                                    const std::string& userName,
                                                                    const UserHome& home) const {
  const auto folder = profile.base->folder(profile.relative);
  // Carries a failure to reopen the folder into the same result as a failed read, so one check
  // reports both. The folder may have vanished since it was listed.
  const auto text =
      folder ? home.read(*folder, "extensions.json", BrowserScanLimits::kMaxLargeFileBytes)
             : std::expected<std::string, std::error_code>(std::unexpected(folder.error()));
  if (!text) {
    logger_.error("Firefox profile '{}': failed to read extensions.json at {}: {}", profile.name,
                  (profile.path / "extensions.json").string(), text.error().message());
    return {};
  }
  // Names every add-on member read below and in installSource. A newly used member has to be added
  // here as well, or it is not among those selected.
  static const JsonReader::Selection kAddonMembers{
      {"addons", "[]", "type"},       {"addons", "[]", "id"},     {"addons", "[]", "location"},
      {"addons", "[]", "version"},    {"addons", "[]", "active"}, {"addons", "[]", "sourceURI"},
      {"addons", "[]", "signedState"}};
  const auto json = JsonReader::parseSelected(*text, kAddonMembers);
  if (!json) {
    logger_.error("Firefox profile '{}': failed to parse extensions.json: {} at byte {}",
                  profile.name, json.error().kind, json.error().offset);
    return {};
  }
  if (!json->is_object()) {
    logger_.error("Firefox profile '{}': extensions.json is not a dictionary", profile.name);
    return {};
  }
  const auto addons = json->find("addons");
  // The order matters: the end iterator must not be dereferenced. A single element that is not an
  // object rejects the whole list.
  const bool usable = addons != json->end() && addons->is_array() &&
                      std::ranges::all_of(*addons, [](const Json& a) { return a.is_object(); });
  if (!usable) {
    logger_.error(
        "Firefox profile '{}': extensions.json has no 'addons' array — got type {}", profile.name,
        addons == json->end() ? "nothing"
                              : (addons->is_array() ? "array with other elements than objects"
                                                    : addons->type_name()));
    return {};
  }
  logger_.info("Scanning Firefox profile '{}' — {} addon entries in extensions.json", profile.name,
               addons->size());
  if (addons->size() > BrowserScanLimits::kMaxExtensions)
    logger_.error("Firefox profile '{}' of user {}: {} add-on entries beyond the first {} left out",
                  profile.name, userName, addons->size() - BrowserScanLimits::kMaxExtensions,
                  BrowserScanLimits::kMaxExtensions);
  std::vector<DiscoveredBrowserExtension> found;
  std::size_t seen = 0;
  for (const auto& addon : *addons) {
    // Counts entries of every type, themes included, before any filtering. With a limit of 3, the
    // fourth entry finds the counter at 3 and ends the loop.
    if (seen++ == BrowserScanLimits::kMaxExtensions) break;
    const auto type = stringMember(addon, "type");
    const auto id = stringMember(addon, "id");
    // An absent type also differs from "extension", so such an entry is skipped here too.
    if (type != "extension") {
      logger_.debug("Firefox profile '{}': addon '{}' type='{}' — not an extension, skipping",
                    profile.name, id.value_or("<no id>"), type.value_or("nil"));
      continue;
    }
    if (!id) {
      logger_.error("Firefox profile '{}': extension entry has no 'id' field — skipping",
                    profile.name);
      continue;
    }
    const auto location = stringMember(addon, "location");
    if (!location) {
      logger_.debug("Firefox extension '{}': no 'location' field — skipping", *id);
      continue;
    }
    // Lets through just the two locations installSource tells apart, so its "Unknown" result does
    // not arise from this call.
    if (*location != "app-profile" && *location != "app-system-profile") {
      logger_.debug(
          "Firefox extension '{}': location='{}' is a browser built-in or system addon "
          "— skipping",
          *id, *location);
      continue;
    }
    const auto version = stringMember(addon, "version").value_or("");
    const auto active = addon.find("active");
    // Only an explicit false disables; a missing or non-boolean "active" counts as enabled.
    const bool isEnabled = active == addon.end() || !active->is_boolean() || active->get<bool>();
    const auto source =
        installSource(*location, stringMember(addon, "sourceURI").value_or(""), addon);
    logger_.debug("Firefox found extension storeId={} version={} installSource={} enabled={}", *id,
                  version, source, isEnabled);
    // The store is derived from the install source: "WebStore" becomes "Firefox", while
    // "Enterprise" and "Sideloaded" both become "Unknown".
    found.push_back({.storeId = *id,
                     .browser = "Firefox",
                     .source = source == "WebStore" ? "Firefox" : "Unknown",
                     .userName = userName,
                     .browserProfile = profile.name,
                     .version = version,
                     .isEnabled = isEnabled,
                     .installSource = source});
  }
  return found;
}

}  // namespace zv::tasks
