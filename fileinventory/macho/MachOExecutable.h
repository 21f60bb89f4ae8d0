#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/security/macho/FileReader.h"
#include "base/security/macho/MachOImage.h"
#include "platform/plist/PropertyList.h"

namespace zv {

struct MachOExecutableError {
  enum class Code {
    sliceNotFound,      // a fat file without a slice of the CPU type
    wrongArchitecture,  // a thin file of another CPU type
    reader,             // the file could not be opened or read as Mach-O (`cause`)
  };
  Code code;
  MachHeader::CPUType cpuType{0};
  std::optional<MachOError> cause;

  std::string description() const;
};

// One architecture slice of an executable file, for the file inventory's inventors: its
// header (through `image`), its embedded CMS signature, its embedded Info.plist and whether
// the file's code signature is valid. Copies share one open, read-only handle and its
// position; one task at a time.
class MachOExecutable {
 public:
  // The CPU types every slice search tries, in this order.
  static const std::vector<MachHeader::CPUType>& supportedCpuTypes();

  // The slice of that CPU type: the first fat record of that type (the subtype is not looked
  // at), or the file itself when it is no fat file and of that type.
  static std::expected<MachOExecutable, MachOExecutableError> open(
      const std::filesystem::path& file, MachHeader::CPUType cpuType);
  // The same on a file its caller opened (with no link followed, say); `file` names it.
  static std::expected<MachOExecutable, MachOExecutableError> open(
      std::shared_ptr<FileReader> reader, const std::filesystem::path& file,
      MachHeader::CPUType cpuType);
  // Every slice of the supported CPU types, each on its own handle; failures are logged and
  // skipped.
  static std::vector<MachOExecutable> allSlices(const std::filesystem::path& file);
  // The same on one file its caller opened; the slices share its descriptor.
  static std::vector<MachOExecutable> allSlices(const std::shared_ptr<FileReader>& reader,
                                                const std::filesystem::path& file);

  const std::filesystem::path& file() const { return file_; }
  MachOImage& image() { return image_; }
  const MachOImage& image() const { return image_; }
  std::uint64_t fatBinaryOffset() const { return image_.baseOffset(); }

  // The CMS signature's bytes; empty when the signature holds none (ad hoc); nothing when the
  // slice has no code-signature command, or (with an error line) when the signature area
  // cannot be read. The image's position is put back afterwards.
  std::optional<MachOBytes> embeddedSignature();
  // The "__info_plist" section of a "__TEXT" segment as a dictionary; nothing when there is
  // none, and (with an error line) when it is larger than the cap, unreadable or no
  // dictionary.
  std::optional<platform::PlistValue::Dictionary> embeddedPropertyList();
  // Whether the file's code signature, every slice of it, is valid (StaticCode); the file read
  // is the one open here, whatever its path names by now.
  bool verifySignature() const;

 private:
  MachOExecutable(std::filesystem::path file, MachOImage image)
      : file_(std::move(file)), image_(std::move(image)) {}
  // Logs why a slice could not be taken.
  static void logSkipped(const std::filesystem::path& file, MachHeader::CPUType cpuType,
                         const MachOExecutableError& error);
  std::filesystem::path file_;
  MachOImage image_;
};

}  // namespace zv
