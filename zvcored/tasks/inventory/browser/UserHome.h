#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files/HeldFolder.h"

namespace zv::tasks {

// How much of a user's browser data a scan takes in: a user controls these files, so none of
// them may stall the daemon, fill its memory or make one event unbounded. What a limit leaves
// out is logged.
struct BrowserScanLimits {
  static constexpr std::size_t kMaxLargeFileBytes = 32 << 20;  // preferences, extensions.json
  static constexpr std::size_t kMaxSmallFileBytes = 1 << 20;   // manifests, profiles.ini
  static constexpr std::size_t kMaxProfiles = 256;
  static constexpr std::size_t kMaxExtensions = 4096;
  static constexpr std::size_t kMaxVersions = 256;
  // Entries of a browser's data folder looked at for profiles.
  static constexpr std::size_t kMaxDataFolderEntries = 4096;
};

// A user's home folder as root reads it for the scanners: held by its descriptor, every path
// below it walked without following a link, and only regular files of the home's owner read,
// within a size cap.
class UserHome {
 public:
  // The home at the path; a link at its last component is refused.
  static std::expected<UserHome, std::error_code> open(const std::filesystem::path& home);

  const platform::HeldFolder& folder() const { return folder_; }
  const std::filesystem::path& path() const { return folder_.path(); }
  uid_t owner() const { return owner_; }

  // A file below `in` (the home or a folder reached through it), of the home's owner.
  std::expected<std::string, std::error_code> read(const platform::HeldFolder& in,
                                                   const std::filesystem::path& relative,
                                                   std::size_t maxBytes) const {
    return in.readFile(relative, {.maxBytes = maxBytes, .owner = owner_});
  }

 private:
  UserHome(platform::HeldFolder folder, uid_t owner) : folder_(std::move(folder)), owner_(owner) {}

  platform::HeldFolder folder_;
  uid_t owner_;
};

}  // namespace zv::tasks
