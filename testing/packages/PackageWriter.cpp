#include "testing/packages/PackageWriter.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>

#include "base/config/util/Base64.h"

namespace testing_support {
namespace {

struct Algorithm {
  std::uint32_t code;
  const EVP_MD* digest;
};

Algorithm algorithmNamed(const std::string& name) {
  if (name == "none") return {0, nullptr};
  if (name == "sha1") return {1, EVP_sha1()};
  if (name == "md5") return {2, EVP_md5()};
  if (name == "sha256") return {3, EVP_sha256()};
  if (name == "sha512") return {3, EVP_sha512()};
  throw std::invalid_argument("unknown checksum " + name);
}

void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::string range(std::size_t offset, std::size_t size) {
  return "<offset>" + std::to_string(offset) + "</offset><size>" + std::to_string(size) + "</size>";
}

}  // namespace

WrittenPackage writePackage(const PackageLayout& layout) {
  const Algorithm algorithm = algorithmNamed(layout.checksum);
  const std::size_t checksumSize =
      algorithm.digest == nullptr ? 0 : static_cast<std::size_t>(EVP_MD_get_size(algorithm.digest));

  std::vector<std::size_t> sizes;
  for (const auto& signature : layout.signatures)
    sizes.push_back(signature.sign(std::vector<std::uint8_t>(checksumSize, 0)).size());

  std::string toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n";
  toc += "  <creation-time>2024-05-01T10:00:00</creation-time>\n";
  std::size_t heapEnd = 0;
  if (checksumSize > 0) {
    toc +=
        "  <checksum style=\"" + layout.checksum + "\">" + range(0, checksumSize) + "</checksum>\n";
    heapEnd = checksumSize;
  }
  std::vector<std::size_t> signatureHeapOffsets;
  for (std::size_t index = 0; index < layout.signatures.size(); ++index) {
    const auto& signature = layout.signatures[index];
    toc += "  <" + signature.element + " style=\"" + signature.style + "\">" +
           range(heapEnd, sizes[index]);
    toc += "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data>";
    for (const auto& certificate : signature.certificates)
      toc += "\n<X509Certificate>" + zv::base64Encode(certificate) + "</X509Certificate>";
    toc += "</X509Data></KeyInfo></" + signature.element + ">\n";
    signatureHeapOffsets.push_back(heapEnd);
    heapEnd += sizes[index];
  }
  std::string fileData;
  for (std::size_t index = 0; index < layout.files.size(); ++index) {
    const auto& [name, contents] = layout.files[index];
    toc += "  <file id=\"" + std::to_string(index + 1) + "\"><name>" + name +
           "</name><type>file</type><data>" + range(heapEnd + fileData.size(), contents.size()) +
           "<length>" + std::to_string(contents.size()) +
           "</length><encoding style=\"application/octet-stream\"/></data></file>\n";
    fileData += contents;
  }
  toc += " </toc>\n</xar>\n";

  std::vector<std::uint8_t> heap;
  for (std::size_t index = 0; index < layout.signatures.size(); ++index)
    heap.resize(heap.size() + sizes[index]);
  heap.insert(heap.end(), fileData.begin(), fileData.end());
  WrittenPackage written = writeXar(toc, layout.checksum, heap);
  for (std::size_t index = 0; index < layout.signatures.size(); ++index) {
    const auto bytes = layout.signatures[index].sign(written.checksum);
    if (bytes.size() != sizes[index])
      throw std::runtime_error("signature " + std::to_string(index) + " changed its length");
    written.signatureOffsets.push_back(written.heapOffset + signatureHeapOffsets[index]);
    std::copy(bytes.begin(), bytes.end(),
              written.bytes.begin() + static_cast<long>(written.signatureOffsets.back()));
  }
  return written;
}

WrittenPackage writeXar(const std::string& toc, const std::string& checksum,
                        std::span<const std::uint8_t> heap) {
  const Algorithm algorithm = algorithmNamed(checksum);
  uLongf compressedLength = compressBound(static_cast<uLong>(toc.size()));
  std::vector<std::uint8_t> compressed(compressedLength);
  if (compress2(compressed.data(), &compressedLength, reinterpret_cast<const Bytef*>(toc.data()),
                static_cast<uLong>(toc.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib failed");
  compressed.resize(compressedLength);

  WrittenPackage written;
  if (algorithm.digest != nullptr) {
    written.checksum.resize(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(compressed.data(), compressed.size(), written.checksum.data(), &length,
               algorithm.digest, nullptr);
    written.checksum.resize(length);
  }

  auto& out = written.bytes;
  const std::size_t headerSize = algorithm.code == 3 ? 64 : 28;
  out.insert(out.end(), {'x', 'a', 'r', '!'});
  putBigEndian(out, headerSize, 2);
  putBigEndian(out, 1, 2);
  putBigEndian(out, compressed.size(), 8);
  putBigEndian(out, toc.size(), 8);
  putBigEndian(out, algorithm.code, 4);
  if (algorithm.code == 3) {
    std::string name = checksum;
    name.resize(36, '\0');
    out.insert(out.end(), name.begin(), name.end());
  }
  written.tableOfContentsOffset = out.size();
  written.tableOfContentsLength = compressed.size();
  out.insert(out.end(), compressed.begin(), compressed.end());
  written.heapOffset = out.size();
  out.insert(out.end(), written.checksum.begin(), written.checksum.end());
  out.insert(out.end(), heap.begin(), heap.end());
  return written;
}

}  // namespace testing_support
