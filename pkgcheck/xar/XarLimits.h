#pragma once

#include <cstddef>
#include <cstdint>

namespace dravik::xar {

// Caps on what an archive may make the reader allocate or walk, on top of the file's own size.
// Installer packages hold a handful of entries, so their tables of contents are small; these
// leave room for far larger ones.
struct XarLimits {
  // Compressed and inflated table of contents, each.
  std::uint64_t maxTableOfContentsBytes = 16 << 20;
  // One signature's bytes in the heap.
  std::uint64_t maxSignatureBytes = 1 << 20;
  std::size_t maxSignatures = 16;
  std::size_t maxCertificatesPerSignature = 32;
};

}  // namespace dravik::xar
