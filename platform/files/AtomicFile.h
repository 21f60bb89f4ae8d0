#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Owner to give the file; unchanged (the writer's) when absent.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  // Whether a file already at the name gives way; when not, the write fails with file_exists
  // and leaves that file as it is.
  bool replace = true;

  // Root's, with that mode, when this process runs as root (every daemon); the writer's otherwise.
  static AtomicWriteOptions rootOwned(mode_t mode);
};

// Writes a file that other processes read so that they only ever see the old or the new
// contents: a temporary file in the same folder, synced, given its mode and owner, then renamed
// over the old one, and the folder synced. A crash at any point leaves the old file intact; a
// kill leaves at most the temporary file, ".<name>.tmp-<writer's pid>-<its start time>-<boot
// id>-<number>", which removeAbandonedTemporaryFiles removes once the writer no longer runs.
std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& file,
                                                         std::string_view contents,
                                                         const AtomicWriteOptions& options = {});

// The same for the file `name` in a folder held open by its descriptor, so that nothing on the
// way to the folder is looked up again (a folder another user controls).
std::expected<void, std::error_code> writeFileAtomicallyIn(int folder, const std::string& name,
                                                           std::string_view contents,
                                                           const AtomicWriteOptions& options = {});

// Moves a file to a name that must not exist yet (never replaces one); same file system only.
std::expected<void, std::error_code> moveWithoutReplacing(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// The same, but across file systems as well: there the bytes are copied into a file that is
// created at the new name (never through a link there), synced, and the original removed. A
// copy that fails removes what it created.
std::expected<void, std::error_code> moveToNewName(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

// Moves a file to the first free name beside it: "<file>.<label>", then "<file>.<label>-2" and
// so on; never replaces a file. Returns the name it now has.
std::expected<std::filesystem::path, std::error_code> moveAside(const std::filesystem::path& file,
                                                                std::string_view label);

// Gives the file a second name beside it, the first free one as moveAside picks it; the file
// keeps its own name too (same file system). Returns the new name.
std::expected<std::filesystem::path, std::error_code> linkAside(const std::filesystem::path& file,
                                                                std::string_view label);

// Makes the names in the folder durable: a rename or a removal made in it survives a power cut.
void syncFolder(const std::filesystem::path& folder);

// Removes what writeFileAtomically left in a folder when its writer was killed: temporary files
// of writers that no longer run, told by pid, start time and boot, so that a pid given again
// to another process (or to this one) does not keep a dead writer's file. A writer still
// running keeps its own; so does this process a file named by its pid alone, unless it names
// its own files by start and boot. Files whose name `writerless` accepts go too, whoever wrote
// them: temporary files an earlier version named without their writer, or by its pid alone,
// for a folder whose only writer is the caller. Only regular files are removed, never through
// a link. Returns how many went.
std::expected<std::size_t, std::error_code> removeAbandonedTemporaryFiles(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view name)>& writerless = {});

struct SafeReadOptions {
  std::uintmax_t maxBytes = 16 << 20;
  // Refuse a link at the file's own name (for files in folders other users control).
  bool followLinks = true;
  // Only a file that root or this process's user owns and nobody else may change (for files
  // whose contents steer the program); another is refused as permission_denied.
  bool trustedOwnerOnly = false;
};

// Reads a whole regular file up to a size cap; anything else at the path (a FIFO, a device, a
// folder) is refused without waiting on it.
std::expected<std::string, std::error_code> readWholeFile(const std::filesystem::path& file,
                                                          const SafeReadOptions& options = {});

}  // namespace platform
