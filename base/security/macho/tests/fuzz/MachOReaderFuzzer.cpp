// Feeds arbitrary bytes to every entry of the Mach-O reader as a file would reach it: the fat
// header in both counting modes, each image it names, the header-only read, the embedded
// signature and its blobs. Built apart by scripts/fuzz.sh.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/security/MachHeader.h"
#include "base/security/macho/DataReader.h"
#include "base/security/macho/EmbeddedSignature.h"
#include "base/security/macho/FileReader.h"
#include "base/security/macho/MachOFatHeader.h"
#include "base/security/macho/MachOImage.h"

namespace {

void readImage(const std::shared_ptr<zv::FileReader>& reader, std::uint64_t offset) {
  (void)zv::MachOImageHeader::read(*reader, offset, false);
  auto image = zv::MachOImage::parse(reader, offset);
  if (!image) return;
  for (const auto& command : image->loadCommands()) {
    if (const auto* segment = std::get_if<zv::Segment64Command>(&command)) {
      (void)segment->section("__info_plist");
      (void)segment->segmentName();
    }
  }
  auto signature = zv::EmbeddedSignature::read(*image);
  if (signature && *signature) {
    (void)(*signature)->entitlements();
    for (const auto& directory : (*signature)->codeDirectories()) {
      for (std::uint32_t slot = 1; slot <= 7; ++slot) (void)directory.specialSlotHash(slot);
      if (directory.codeSlotCount() > 0) (void)directory.codeHash(directory.codeSlotCount() - 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("macho", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t got = ::write(fd, data + written, size - written);
    if (got <= 0) break;
    written += static_cast<std::size_t>(got);
  }
  auto reader = std::make_shared<zv::FileReader>(platform::UniqueFd(fd));
  for (auto count : {zv::MachOFatHeader::Count::asDeclared, zv::MachOFatHeader::Count::whatFits}) {
    auto fat = zv::MachOFatHeader::read(*reader, count);
    if (!fat) continue;
    std::size_t slices = 0;
    for (const auto& architecture : fat->architectures) {
      if (++slices > 8) break;
      readImage(reader, architecture.offset);
    }
  }
  readImage(reader, 0);
  (void)zv::MachHeader::read("/proc/self/fd/" + std::to_string(fd));

  // The same bytes as a signature area on their own.
  auto superBlob = zv::MachSuperBlob::parse(zv::MachOBytes(data, data + size));
  if (superBlob) {
    (void)superBlob->cmsSignature();
    (void)zv::EmbeddedSignature::parse(std::move(*superBlob));
  }
  return 0;
}
