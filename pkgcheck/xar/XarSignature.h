#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dravik::xar {

// A stretch of the heap, as the table of contents gives it: offset from the heap's start, size.
struct XarHeapRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// One "signature" or "x-signature" element of the table of contents: its style ("RSA",
// "CMS"), where its bytes lie in the heap, and the X.509 certificates of its KeyInfo, leaf
// first, kept as the Base64 text the archive holds.
struct XarSignature {
  std::string element;
  std::string type;
  XarHeapRange range;
  std::vector<std::string> certificates;

  std::size_t x509CertificateCount() const { return certificates.size(); }
  // The DER bytes of one certificate; nothing for an index out of range or a text that is not
  // Base64 or decodes to nothing.
  std::optional<std::vector<std::uint8_t>> x509CertificateData(std::size_t index) const;
};

}  // namespace dravik::xar
