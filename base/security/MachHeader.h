#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/security/macho/MachORecords.h"

namespace zv {

struct MachHeaderError {
  enum class Code { OpenFailed, EndOfFile, SeekFailed };
  Code code;
  std::filesystem::path path;
  int error = 0;  // errno, for opening and repositioning

  std::string description() const;
};

// The header of a Mach-O file read from disk: the file's own header when it is thin, the first
// slice's when it is universal. Read through the Mach-O reader (base/security/macho), which
// also gives each image's header. Every size and offset in the file is untrusted: reads never go
// past the file's end, offsets are range-checked, and universal headers claiming more slices
// than any real file has are not read as Mach-O.
class MachHeader {
 public:
  // The low 24 bits only: the 64-bit ABI flag and the capability bits are never seen, so an
  // x86-64 file reports 7 and an arm64 file 12.
  struct CPUType {
    explicit CPUType(std::int32_t raw) : rawValue(raw & 0x00FFFFFF) {}
    std::int32_t rawValue;
    // "x86_64" for 7, "arm64" for 12, else "CPUType(" and the value in hexadecimal and ")".
    std::string description() const;
    friend bool operator==(CPUType, CPUType) = default;
  };
  struct CPUSubtype {
    explicit CPUSubtype(std::int32_t raw) : rawValue(raw & 0x00FFFFFF) {}
    std::int32_t rawValue;
    friend bool operator==(CPUSubtype, CPUSubtype) = default;
  };
  enum class FileType : std::uint32_t {
    Unknown = 0,
    Object = 1,
    Execute = 2,
    Fvmlib = 3,
    Core = 4,
    Preload = 5,
    Dylib = 6,
    Dylinker = 7,
    Bundle = 8,
    DylibStub = 9,
    Dsym = 10,
    KextBundle = 11,
    Fileset = 12,
  };
  static std::optional<FileType> fileTypeFromRaw(std::uint32_t raw);
  // The header's flags word (the platform's Mach-O flag bits).
  struct Flags {
    std::int64_t rawValue;
    friend bool operator==(Flags, Flags) = default;
  };

  // The most slices a universal file may declare to be read as one.
  static constexpr std::uint32_t kMaxSlices = 30;

  // Nothing when the file is not Mach-O (or a universal file whose first slice is not). The
  // file is opened without blocking and only when it is a regular file.
  static std::expected<std::optional<MachHeader>, MachHeaderError> read(
      const std::filesystem::path& file);
  // The header from its fields in host order, for an image whose file holds the other byte
  // order when `isByteSwapped` is set.
  static MachHeader fromFields(const macho::MachHeaderFields& fields, bool isByteSwapped);

  // The first four bytes of the (slice's) header read big-endian: 0xCFFAEDFE or 0xCEFAEDFE for
  // a little-endian file, 0xFEEDFACF or 0xFEEDFACE for a big-endian one.
  std::uint32_t magic() const { return magic_; }
  CPUType cpuType() const { return cpuType_; }
  CPUSubtype cpuSubtype() const { return cpuSubtype_; }
  FileType fileType() const { return fileType_; }
  std::uint32_t numberOfCommands() const { return numberOfCommands_; }
  std::uint32_t sizeOfCommands() const { return sizeOfCommands_; }
  Flags flags() const { return flags_; }

 private:
  MachHeader(std::uint32_t magic, CPUType cpuType, CPUSubtype cpuSubtype, FileType fileType,
             std::uint32_t numberOfCommands, std::uint32_t sizeOfCommands, Flags flags)
      : magic_(magic),
        cpuType_(cpuType),
        cpuSubtype_(cpuSubtype),
        fileType_(fileType),
        numberOfCommands_(numberOfCommands),
        sizeOfCommands_(sizeOfCommands),
        flags_(flags) {}

  std::uint32_t magic_;
  CPUType cpuType_;
  CPUSubtype cpuSubtype_;
  FileType fileType_;
  std::uint32_t numberOfCommands_;
  std::uint32_t sizeOfCommands_;
  Flags flags_;
};

}  // namespace zv

template <>
struct std::hash<zv::MachHeader::CPUType> {
  size_t operator()(zv::MachHeader::CPUType type) const noexcept {
    return std::hash<std::int32_t>()(type.rawValue);
  }
};

template <>
struct std::hash<zv::MachHeader::CPUSubtype> {
  size_t operator()(zv::MachHeader::CPUSubtype type) const noexcept {
    return std::hash<std::int32_t>()(type.rawValue);
  }
};
