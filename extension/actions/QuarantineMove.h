#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel {

// Moves a launched program, or the application bundle it lies in, into a quarantine folder as
// root, without ever letting a link or a swapped name redirect root's hand:
//
// - every folder on the way (the source's and the quarantine folder's) is opened component by
//   component without following links, and the rename, copy and removal all go relative to
//   those descriptors;
// - the object moved must be the evaluated one (its device and inode): the program itself, or
//   for a bundle the program found inside it;
// - the move never replaces a name in the quarantine folder;
// - a program with more than one name is copied and only its launched name removed, so that the
//   owner and mode set in quarantine never reach another name of the same file;
// - across file systems, the object is copied (links copied as links, never followed), then the
//   source is removed the same careful way;
// - owner 0 and mode 0700 are set on the moved item only, through a descriptor opened without
//   following links, after checking it is still what was moved.
// The effective user id is never changed.
class QuarantineMove {
 public:
  struct Source {
    std::filesystem::path path;  // absolute: the program, or its bundle folder
    // The program inside a bundle, relative to it; empty when the source is the program.
    std::filesystem::path program;
    std::uint64_t vnodeId = 0;  // the evaluated program: device (as 32 bits) above the inode
  };

  // The path the item now has, or why it could not be moved (nothing moved then, or the copy
  // left in quarantine when only the source's removal failed).
  static std::expected<std::filesystem::path, std::string> move(const Source& source,
                                                                const std::filesystem::path& folder,
                                                                std::string_view name);

  // The folder with its missing parents (mode 0755), links on the way refused; with
  // `rootOnly` the folder itself is made root-owned 0700.
  static std::expected<void, std::string> ensureFolder(const std::filesystem::path& folder,
                                                       bool rootOnly);

  // The identity the launch records give a file.
  static std::uint64_t vnodeIdOf(dev_t device, ino_t inode);
};

}  // namespace qel
