#include "fileinventory/hashing/DirectoryHasher.h"

#include <sys/stat.h>

#include <cstring>

#include "base/security/FileInputStream.h"
#include "fileinventory/hashing/ConcatenatedInputStream.h"
#include "fileinventory/hashing/DirectoryContents.h"

namespace zv::fileinventory {
namespace {

// The member of a link to a folder: it opens, and its first read fails.
class FolderInputStream final : public InputStream {
 public:
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t>) override {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
};

// The folder list that ends the stream.
class TextInputStream final : public InputStream {
 public:
  explicit TextInputStream(std::string text) : text_(std::move(text)) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override {
    const std::size_t count = std::min(buffer.size(), text_.size() - offset_);
    std::memcpy(buffer.data(), text_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

// A file's member, or nothing for one that gives no bytes (gone, unreadable, or no regular
// file). The kind is taken through any link; the open itself checks again and never waits.
std::unique_ptr<InputStream> memberFor(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return nullptr;
  if (S_ISDIR(status.st_mode)) return std::make_unique<FolderInputStream>();
  if (!S_ISREG(status.st_mode)) return nullptr;
  auto stream = FileInputStream::open(file);
  if (!stream) return nullptr;
  return std::move(*stream);
}

}  // namespace

HashMap DirectoryHasher::computeHashes() const {
  DirectoryContents walk(rootDirectory_, excludedRelativeDirectories_);
  bool listed = false;
  ConcatenatedInputStream stream([&walk, &listed]() -> std::unique_ptr<InputStream> {
    while (auto file = walk.next()) {
      if (auto member = memberFor(*file)) return member;
    }
    if (std::exchange(listed, true)) return nullptr;
    return std::make_unique<TextInputStream>(walk.includedDirectoryPaths());
  });
  return hashAlgorithmProvider_.allHashesOfStream(stream);
}

}  // namespace zv::fileinventory
