#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/io/UniqueFd.h"

namespace platform {

// A folder held open by its descriptor, through which everything below it is reached as root
// safely reads a folder another user controls (a home): no link is followed at any step below
// it, ".." and absolute paths are refused, only regular files are read, nothing blocks (a FIFO
// or a device is refused at its open), reads stop at a size cap, and a file can be required to
// belong to a given owner. What is read comes from the descriptor that was checked, so a file
// swapped after the check is never the one read.
class HeldFolder {
 public:
  enum class EntryKind { folder, file, link, other };
  struct Entry {
    std::string name;
    EntryKind kind = EntryKind::other;
  };
  struct Listing {
    std::vector<Entry> entries;  // in the order the file system lists them
    std::size_t leftOut = 0;     // entries beyond the limit, counted but not kept
  };
  struct ListOptions {
    std::size_t limit = SIZE_MAX;
    bool skipHidden = true;  // names that begin with "."
  };
  struct ReadOptions {
    std::uintmax_t maxBytes = 1 << 20;
    // Only a file of this owner is read; another is refused as permission_denied.
    std::optional<uid_t> owner;
  };

  // The folder at the path, which is taken as given (links in it are followed): its owner, not
  // a local user, chose it.
  static std::expected<HeldFolder, std::error_code> open(const std::filesystem::path& folder);
  // The folder at a path none of whose components is a link (a path kept in canonical form).
  static std::expected<HeldFolder, std::error_code> openWithoutLinks(
      const std::filesystem::path& folder);
  // A folder its caller opened already; `path` names it in messages.
  static HeldFolder adopt(UniqueFd folder, std::filesystem::path path) {
    return HeldFolder(std::move(folder), std::move(path));
  }

  // A folder below this one. An empty or "." path gives this folder again.
  std::expected<HeldFolder, std::error_code> folder(const std::filesystem::path& relative) const;
  // A regular file below this one, opened read-only without blocking.
  std::expected<UniqueFd, std::error_code> openFile(const std::filesystem::path& relative) const;
  // The whole of a regular file below this one, at most the cap (file_too_large beyond it, also
  // when the file grows while it is read).
  std::expected<std::string, std::error_code> readFile(const std::filesystem::path& relative,
                                                       const ReadOptions& options) const;
  // Whether anything is at the path, a link included; a link on the way gives false.
  bool contains(const std::filesystem::path& relative) const;
  std::expected<Listing, std::error_code> list(const ListOptions& options) const;
  std::expected<Listing, std::error_code> list() const;

  // The owner of the folder itself.
  std::expected<uid_t, std::error_code> owner() const;
  // The path it was reached by, for messages.
  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }

 private:
  HeldFolder(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  // The folder holding the last component, and that component.
  std::expected<std::pair<UniqueFd, std::string>, std::error_code> parentOf(
      const std::filesystem::path& relative) const;

  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace platform
