#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "pkgcheck/xar/XarError.h"
#include "pkgcheck/xar/XarHeader.h"
#include "pkgcheck/xar/XarLimits.h"
#include "pkgcheck/xar/XarSignature.h"
#include "platform/io/UniqueFd.h"

namespace dravik::xar {

// What a signature signs: the table of contents checksum stored in the heap, and the
// signature's own bytes.
struct XarSignedData {
  std::vector<std::uint8_t> checksum;
  std::vector<std::uint8_t> signature;
};

// A xar archive opened read-only for its signatures. Opening reads the header and the table of
// contents and checks everything they point at before anything is handed out:
// - the file is opened without blocking and only when it is a regular file, so a FIFO or
//   device named like an archive never stalls the caller;
// - every length, offset and size from the file is checked, overflow-safe, against the file's
//   size and the limits, so a truncated or hostile archive fails with a reason;
// - when the header names a checksum algorithm, the checksum stored in the heap must be the
//   digest of the compressed table of contents, or the open fails. Signatures sign that stored
//   checksum, so without this check a changed table of contents would still verify.
// The descriptor stays open while the archive lives, so later reads see the file that was
// checked even when the path is replaced.
class XarArchive {
 public:
  static std::expected<XarArchive, XarError> open(const std::filesystem::path& file,
                                                  const XarLimits& limits = {});
  // An archive on an open descriptor (a file, or memory in the fuzz target).
  static std::expected<XarArchive, XarError> open(platform::UniqueFd fd,
                                                  const XarLimits& limits = {});

  XarArchive(XarArchive&&) noexcept = default;
  XarArchive& operator=(XarArchive&&) noexcept = default;

  const XarHeader& header() const { return header_; }
  // In document order.
  const std::vector<XarSignature>& signatures() const { return signatures_; }
  // The checksum stored in the heap; empty when the header names no algorithm.
  const std::vector<std::uint8_t>& storedChecksum() const { return storedChecksum_; }

  // The stored checksum and the bytes of one of this archive's signatures. Fails for an archive
  // that stores no checksum, or when the file can no longer be read.
  std::expected<XarSignedData, XarError> copySignedData(const XarSignature& signature) const;

 private:
  XarArchive() = default;

  platform::UniqueFd fd_;
  XarHeader header_;
  std::uint64_t heapStart_ = 0;
  std::uint64_t heapSize_ = 0;
  std::vector<XarSignature> signatures_;
  std::vector<std::uint8_t> storedChecksum_;
};

}  // namespace dravik::xar
