#include "base/security/MachHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/config/util/FileRead.h"
#include "platform/log/Logger.h"

namespace zv {
namespace {

constexpr std::uint32_t kMagic32 = 0xFEEDFACE, kMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kCigam32 = 0xCEFAEDFE, kCigam64 = 0xCFFAEDFE;
constexpr std::uint32_t kFatMagic = 0xCAFEBABE, kFatMagic64 = 0xCAFEBABF;
constexpr std::uint32_t kFatCigam = 0xBEBAFECA, kFatCigam64 = 0xBFBAFECA;

const platform::Logger& logger() {
  static const platform::Logger instance{"com.velmora.zv.common", "machheader"};
  return instance;
}

enum class ByteOrder { Big, Little };

// Reads fixed-size values from one open file, never past its end.
class HeaderFile {
 public:
  HeaderFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~HeaderFile() { ::close(fd_); }
  HeaderFile(const HeaderFile&) = delete;
  HeaderFile& operator=(const HeaderFile&) = delete;

  std::expected<std::uint64_t, MachHeaderError> read(size_t width, ByteOrder order) {
    const auto bytes = readExactly(fd_, width);
    if (!bytes) return std::unexpected(MachHeaderError{MachHeaderError::Code::EndOfFile, path_});
    std::uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      const size_t index = order == ByteOrder::Big ? i : width - 1 - i;
      value = value << 8 | (*bytes)[index];
    }
    return value;
  }

  std::expected<std::uint32_t, MachHeaderError> read32(ByteOrder order) {
    auto value = read(4, order);
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint32_t>(*value);
  }

  // Moves to an offset taken from the file; one beyond the file's end is the end of the file.
  std::expected<void, MachHeaderError> seek(std::uint64_t offset) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      return std::unexpected(MachHeaderError{MachHeaderError::Code::SeekFailed, path_, errno});
    }
    if (offset >= static_cast<std::uint64_t>(info.st_size)) {
      return std::unexpected(MachHeaderError{MachHeaderError::Code::EndOfFile, path_});
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return std::unexpected(MachHeaderError{MachHeaderError::Code::SeekFailed, path_, errno});
    }
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

std::optional<ByteOrder> thinOrder(std::uint32_t magic) {
  if (magic == kMagic32 || magic == kMagic64) return ByteOrder::Big;
  if (magic == kCigam32 || magic == kCigam64) return ByteOrder::Little;
  return std::nullopt;
}

// The offset of the first slice of a universal file, or nothing (with a line) when the header
// cannot describe a real universal file.
std::expected<std::optional<std::uint64_t>, MachHeaderError> firstSliceOffset(HeaderFile& file,
                                                                              std::uint32_t magic) {
  const ByteOrder order =
      magic == kFatMagic || magic == kFatMagic64 ? ByteOrder::Big : ByteOrder::Little;
  const bool wideOffsets = magic == kFatMagic64 || magic == kFatCigam64;
  const auto count = file.read32(order);
  if (!count) return std::unexpected(count.error());
  if (*count == 0 || *count > MachHeader::kMaxSlices) {
    logger().info("Invalid Mach-O executable: fat header declares {} architectures.", *count);
    return std::nullopt;
  }
  for (int skipped = 0; skipped < 2; ++skipped) {  // the first slice's CPU type and subtype
    if (auto value = file.read32(order); !value) return std::unexpected(value.error());
  }
  auto offset = file.read(wideOffsets ? 8 : 4, order);
  if (!offset) return std::unexpected(offset.error());
  return *offset;
}

}  // namespace

std::string MachHeaderError::description() const {
  switch (code) {
    case Code::EndOfFile:
      return "The end of the file was reached.";
    case Code::OpenFailed:
      return "The file " + path.string() + " could not be opened: " + std::strerror(error);
    case Code::SeekFailed:
      return "The file " + path.string() + " could not be repositioned: " + std::strerror(error);
  }
  return {};
}

std::optional<MachHeader::FileType> MachHeader::fileTypeFromRaw(std::uint32_t raw) {
  if (raw > static_cast<std::uint32_t>(FileType::Fileset)) return std::nullopt;
  return static_cast<FileType>(raw);
}

std::expected<std::optional<MachHeader>, MachHeaderError> MachHeader::read(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(MachHeaderError{MachHeaderError::Code::OpenFailed, path, errno});
  HeaderFile file(fd, path);

  auto magic = file.read32(ByteOrder::Big);
  if (!magic) return std::unexpected(magic.error());
  auto order = thinOrder(*magic);
  if (!order) {
    if (*magic != kFatMagic && *magic != kFatMagic64 && *magic != kFatCigam &&
        *magic != kFatCigam64) {
      return std::nullopt;
    }
    const auto offset = firstSliceOffset(file, *magic);
    if (!offset) return std::unexpected(offset.error());
    if (!*offset) return std::nullopt;
    if (auto moved = file.seek(**offset); !moved) return std::unexpected(moved.error());
    magic = file.read32(ByteOrder::Big);
    if (!magic) return std::unexpected(magic.error());
    order = thinOrder(*magic);
    if (!order) {
      logger().info(
          "Invalid Mach-O executable: fat_arch header offset points to a mach_header with an "
          "invalid magic number.");
      return std::nullopt;
    }
  }

  std::uint32_t values[6];
  for (auto& value : values) {
    auto read = file.read32(*order);
    if (!read) return std::unexpected(read.error());
    value = *read;
  }
  return MachHeader(*magic, CPUType(static_cast<std::int32_t>(values[0])),
                    CPUSubtype(static_cast<std::int32_t>(values[1])),
                    fileTypeFromRaw(values[2]).value_or(FileType::Unknown), values[3], values[4],
                    Flags{values[5]});
}

}  // namespace zv
