#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/io/UniqueFd.h"

namespace platform {

// An exclusive lock on a file (flock), held while the value lives; the kernel lets go of it
// when the process ends, however it ends. Programs that must run one at a time hold one.
class FileLock {
 public:
  enum class Wait { no, yes };

  // Takes the lock on the file, creating the file (mode 0600, never through a link) when it is
  // missing. Without waiting, fails with EWOULDBLOCK while another process holds it; waiting,
  // returns once the holder lets go.
  static std::expected<FileLock, std::error_code> take(const std::filesystem::path& file,
                                                       Wait wait);

 private:
  explicit FileLock(UniqueFd descriptor) : descriptor_(std::move(descriptor)) {}

  UniqueFd descriptor_;
};

}  // namespace platform
