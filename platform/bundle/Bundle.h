#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/PropertyList.h"

namespace platform {

// A bundle on disk as the platform lays it out: a folder whose "Contents/Info.plist" describes
// it and whose main executable lies in "Contents/MacOS" (a flat bundle keeps both at its top).
// Linux has no bundle service, so this reads the folder itself. The Info.plist is read once,
// without following a link at its name, only when it is a regular file of modest size, and
// without blocking on a FIFO, since bundles lie in folders that users control. There are no
// localizations here: a localized value is the Info.plist's own.
class Bundle {
 public:
  // Like the platform, any existing folder opens as a bundle, whether or not it has an
  // Info.plist; nothing for a path that is no folder.
  static std::optional<Bundle> open(const std::filesystem::path& folder);
  // The same for a path kept in canonical form, read as root reads a user's files: no component
  // of the folder's path or below it may be a link, and the Info.plist is read only when it is
  // a regular file within the size cap.
  static std::optional<Bundle> openWithoutLinks(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path infoPlistPath() const;
  // Nothing when the bundle has no readable Info.plist whose top level is a dictionary.
  const std::optional<PlistValue::Dictionary>& infoDictionary() const { return info_; }
  // The text value of an Info.plist key.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::string> bundleIdentifier() const { return string("CFBundleIdentifier"); }
  std::optional<std::string> localizedString(std::string_view key) const { return string(key); }
  // The main executable named by "CFBundleExecutable", when that file exists.
  std::optional<std::filesystem::path> executablePath() const;

 private:
  Bundle(std::filesystem::path path, bool contents);
  Bundle(std::filesystem::path path, bool contents, std::optional<PlistValue::Dictionary> info)
      : path_(std::move(path)), contents_(contents), info_(std::move(info)) {}
  std::filesystem::path path_;
  bool contents_;  // laid out with a "Contents" folder
  std::optional<PlistValue::Dictionary> info_;
};

}  // namespace platform
