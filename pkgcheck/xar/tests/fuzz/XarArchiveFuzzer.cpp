// libFuzzer target: any bytes as a xar archive, opened from memory, every signature and
// certificate read back. A crash or sanitizer report here is a reader fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "pkgcheck/xar/XarArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::UniqueFd fd(::memfd_create("xar-fuzz", MFD_CLOEXEC));
  if (!fd) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t put = ::write(fd.get(), data + written, size - written);
    if (put <= 0) return 0;
    written += static_cast<std::size_t>(put);
  }
  auto archive = dravik::xar::XarArchive::open(std::move(fd));
  if (!archive) {
    (void)archive.error().description();
    return 0;
  }
  for (const auto& signature : archive->signatures()) {
    for (std::size_t index = 0; index <= signature.x509CertificateCount(); ++index)
      (void)signature.x509CertificateData(index);
    (void)archive->copySignedData(signature);
  }
  return 0;
}
