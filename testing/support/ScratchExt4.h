#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

// An ext4 file system in an image file of its own, mounted through a free loop device
// on a fresh, short-named folder under /tmp for one test or benchmark: the file system most
// programs live on, so that what the service does only there (digests reused) is measured, with
// nothing of the machine's own marked. The loop device lets go of the image when it is
// unmounted; folder and image are removed when it goes. Needs root and mkfs.ext4.
class ScratchExt4 {
 public:
  // The reason when it cannot be made (not root, no loop device, no mkfs.ext4).
  static std::expected<std::unique_ptr<ScratchExt4>, std::string> mount(
      std::size_t megabytes = 256);
  ~ScratchExt4();
  ScratchExt4(const ScratchExt4&) = delete;
  ScratchExt4& operator=(const ScratchExt4&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  ScratchExt4(std::filesystem::path folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}
  std::filesystem::path folder_;  // holds the image and the mount point
  std::filesystem::path path_;
};

}  // namespace testing_support
