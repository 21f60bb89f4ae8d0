#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace testing_support {

// A tmpfs mounted on a fresh, short-named folder under /tmp for one test or benchmark, so that
// file-system watches mark nothing of the machine's own. Unmounted (lazily, so a file still
// open cannot keep it) and removed when it goes. Needs root.
class ScratchTmpfs {
 public:
  // The reason when it cannot be mounted (not root, no mount rights in this container).
  static std::expected<std::unique_ptr<ScratchTmpfs>, std::string> mount();
  // One that holds `size` (as tmpfs takes it: "16k") on a test's own `folder`, made if missing:
  // a file system a test can fill.
  static std::expected<std::unique_ptr<ScratchTmpfs>, std::string> mountAt(
      const std::filesystem::path& folder, std::string_view size);
  ~ScratchTmpfs();
  ScratchTmpfs(const ScratchTmpfs&) = delete;
  ScratchTmpfs& operator=(const ScratchTmpfs&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchTmpfs(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace testing_support
