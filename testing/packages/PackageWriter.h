#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

// One signature element of a package's table of contents.
struct PackageSignature {
  std::string element = "signature";  // or "x-signature"
  std::string style;                  // "RSA", "CMS"
  // Makes the signature bytes from the stored checksum. It is first called with a checksum of
  // zeros to learn the size to reserve, so it must give the same length for every checksum.
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> checksum)> sign;
  // DER certificates written as Base64 under KeyInfo, in this order.
  std::vector<std::vector<std::uint8_t>> certificates;
};

// What a flat package holds: the checksum algorithm ("sha1", "md5", "sha256", "sha512" or
// "none"), signatures in document order, and files stored as they are.
struct PackageLayout {
  std::string checksum = "sha1";
  std::vector<PackageSignature> signatures;
  std::vector<std::pair<std::string, std::string>> files{
      {"Distribution", "<installer-gui-script/>"}};
};

// Where the writer put things, so tests can change single bytes.
struct WrittenPackage {
  std::vector<std::uint8_t> bytes;
  std::size_t tableOfContentsOffset = 0;  // the compressed table of contents
  std::size_t tableOfContentsLength = 0;
  std::size_t heapOffset = 0;
  std::vector<std::size_t> signatureOffsets;  // absolute, one per signature
  std::vector<std::uint8_t> checksum;
};

// Writes a xar archive around a table of contents given as text: the header naming the checksum
// algorithm, the compressed table, and a heap that starts with the checksum (for any algorithm
// but "none") followed by `heap`. The table must place the checksum at offset 0.
WrittenPackage writeXar(const std::string& tableOfContents, const std::string& checksum,
                        std::span<const std::uint8_t> heap);

// Writes a xar archive the way installer packages are laid out: header, zlib-compressed table
// of contents, then the heap with the checksum first, the signatures after it and the files
// last. Throws when a signer changes its length.
WrittenPackage writePackage(const PackageLayout& layout);

}  // namespace testing_support
