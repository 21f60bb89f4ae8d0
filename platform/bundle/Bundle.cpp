/*
 * Opens a bundle folder, with or without a `Contents` level, and answers questions from its
 * Info.plist. The property list is read once when the bundle is opened; later lookups use that
 * copy, while finding the executable goes back to the file system. A missing or unusable
 * Info.plist does not stop a bundle from opening, it only leaves the lookups empty.
 */
#include "platform/bundle/Bundle.h"

#include "platform/files/HeldFolder.h"

namespace platform {
namespace {

constexpr std::uintmax_t kMaxInfoPlistBytes = 4 << 20;

}  // namespace

std::optional<Bundle> Bundle::open(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  return Bundle(folder, std::filesystem::is_directory(folder / "Contents", error));
}

// The layout test and the read both go through the one held folder instead of resolving the path
// again for each.
std::optional<Bundle> Bundle::openWithoutLinks(const std::filesystem::path& folder) {
  const auto held = HeldFolder::openWithoutLinks(folder);
  if (!held) return std::nullopt;
  const bool contents = held->folder("Contents").has_value();
  std::optional<PlistValue::Dictionary> info;
  const auto bytes = held->readFile(contents ? "Contents/Info.plist" : "Info.plist",
                                    {.maxBytes = kMaxInfoPlistBytes});
  if (bytes) {
    if (auto plist = parsePropertyList(*bytes)) {
      if (const auto* dictionary = plist->as<PlistValue::Dictionary>()) info = *dictionary;
    }
  }
  return Bundle(folder, contents, std::move(info));
}

Bundle::Bundle(std::filesystem::path path, bool contents)
    : path_(std::move(path)), contents_(contents) {
  // Needs `path_` and `contents_`, already set by the initialiser list, to choose the location.
  auto info = readPropertyListFile(infoPlistPath(), kMaxInfoPlistBytes);
  if (info) {
    if (const auto* dictionary = info->as<PlistValue::Dictionary>()) info_ = *dictionary;
  }
}

std::filesystem::path Bundle::infoPlistPath() const {
  return contents_ ? path_ / "Contents" / "Info.plist" : path_ / "Info.plist";
}

// A value of another type, such as an integer, counts as absent and is not converted.
std::optional<std::string> Bundle::string(std::string_view key) const {
  if (!info_) return std::nullopt;
  const auto found = info_->find(std::string(key));
  if (found == info_->end()) return std::nullopt;
  if (const auto* text = found->second.as<std::string>()) return *text;
  return std::nullopt;
}

std::optional<std::filesystem::path> Bundle::executablePath() const {
  const auto name = string("CFBundleExecutable");
  // The name must be a direct entry of the executable folder, so one with a slash, such as
  // `../Tool`, is refused.
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  const auto executable = contents_ ? path_ / "Contents" / "MacOS" / *name : path_ / *name;
  std::error_code error;
  if (!std::filesystem::exists(executable, error)) return std::nullopt;
  return executable;
}

}  // namespace platform
