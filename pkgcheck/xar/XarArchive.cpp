/*
 * Opens a xar archive in stages, each of which bounds what the next may read: the header gives the
 * lengths of the table of contents, the compressed table is read, inflated and parsed, and the
 * checksum and signature ranges it names are checked against the heap, the bytes after the table.
 * An archive is returned only when all stages pass; otherwise the caller gets a XarError. The
 * object keeps the descriptor, the heap bounds and the stored checksum, which copySignedData uses
 * later.
 */
#include "pkgcheck/xar/XarArchive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "pkgcheck/xar/XarTableOfContents.h"
#include "platform/files/RegularFile.h"

namespace dravik::xar {
namespace {

XarError outOfBounds(std::string detail) {
  return XarError(XarError::Code::OutOfBounds, std::move(detail));
}

// `offset` + `size` lies within `limit`, without overflow.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // The subtraction cannot wrap once offset <= limit holds. With offset 10, size 2^64 - 5 and
  // limit 100, the sum would wrap to 5 and seem to fit, whereas size <= 90 is false. An empty
  // range at the very end fits.
  return offset <= limit && size <= limit - offset;
}

// Returns exactly `length` bytes or an error, never a shorter result. The buffer is allocated
// before anything is read, so callers bound the length first. pread leaves the descriptor's
// position alone, so reads do not depend on their order.
std::expected<std::vector<std::uint8_t>, XarError> readAt(int fd, std::uint64_t offset,
                                                          std::uint64_t length) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(XarError(XarError::Code::ReadFailed, "", errno));
    // Callers stay within the size fstat reported, so zero bytes here mean that the file has
    // shrunk since. Without this exit the loop would never end.
    if (got == 0)
      return std::unexpected(XarError(XarError::Code::ReadFailed,
                                      "the file ends at byte " + std::to_string(offset + done)));
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Inflates the zlib stream into exactly `inflatedLength` bytes, never writing past them. Both
// lengths fit zlib's 32-bit counters (the reader's limits are far below them).
std::expected<std::string, XarError> inflateTableOfContents(
    std::span<const std::uint8_t> compressed, std::uint64_t inflatedLength) {
  auto corrupt = [](std::string detail) {
    return std::unexpected(XarError(XarError::Code::TableOfContentsCorrupt, std::move(detail)));
  };
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return corrupt("zlib cannot start");
  std::string text(static_cast<std::size_t>(inflatedLength), '\0');
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(text.data());
  stream.avail_out = static_cast<uInt>(text.size());
  // One call is enough because the whole input and the whole output buffer are supplied at once.
  // Z_STREAM_END means the stream is complete, Z_BUF_ERROR that room or input ran out. With 100
  // bytes declared, a stream of 80 ends with 20 bytes unfilled, and one of 120 stops with the
  // buffer full; both are refused.
  const int status = inflate(&stream, Z_FINISH);
  const bool outputFull = stream.avail_out == 0;
  inflateEnd(&stream);
  if (status == Z_STREAM_END) {
    if (!outputFull)
      return corrupt("inflates to fewer bytes than the declared " + std::to_string(inflatedLength));
    return text;
  }
  if (status != Z_BUF_ERROR) return corrupt("not a zlib stream");
  if (outputFull)
    return corrupt("inflates to more than the declared " + std::to_string(inflatedLength) +
                   " bytes");
  return corrupt("the compressed table of contents is cut short");
}

}  // namespace

std::expected<XarArchive, XarError> XarArchive::open(const std::filesystem::path& file,
                                                     const XarLimits& limits) {
  auto fd = platform::openRegularFile(file);
  // Only a wrong file type gets its own code; other failures to open carry the system's error
  // value.
  if (!fd && fd.error() == platform::notRegularFileError())
    return std::unexpected(XarError(XarError::Code::NotRegularFile, ""));
  if (!fd) return std::unexpected(XarError(XarError::Code::FileNotOpened, "", fd.error().value()));
  return open(std::move(*fd), limits);
}

std::expected<XarArchive, XarError> XarArchive::open(platform::UniqueFd fd,
                                                     const XarLimits& limits) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(XarError(XarError::Code::FileNotOpened, "", errno));
  // Callers can pass a descriptor directly, so the type is checked here as well as in the overload
  // that takes a path.
  if (!S_ISREG(info.st_mode)) return std::unexpected(XarError(XarError::Code::NotRegularFile, ""));
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);

  // A file shorter than the named header fields yields just the bytes it has, and the header
  // parser decides on them.
  auto headerBytes = readAt(fd.get(), 0, std::min<std::uint64_t>(fileSize, XarHeader::kNamedSize));
  if (!headerBytes) return std::unexpected(headerBytes.error());
  auto header = XarHeader::parse(*headerBytes);
  if (!header) return std::unexpected(header.error());

  if (header->compressedLength == 0 || header->inflatedLength == 0)
    return std::unexpected(
        XarError(XarError::Code::TableOfContentsCorrupt, "the table of contents is empty"));
  // The inflater casts both lengths to zlib's uInt, so a configured limit above that type's
  // maximum is lowered to it; otherwise the casts could cut a length off.
  const std::uint64_t tableLimit =
      std::min<std::uint64_t>(limits.maxTableOfContentsBytes, std::numeric_limits<uInt>::max());
  if (header->compressedLength > tableLimit || header->inflatedLength > tableLimit)
    return std::unexpected(
        XarError(XarError::Code::TableOfContentsTooLarge,
                 std::to_string(header->compressedLength) + " bytes compressed, " +
                     std::to_string(header->inflatedLength) + " inflated; at most " +
                     std::to_string(tableLimit) + " each"));
  // The table begins at the size the header states for itself, not at kNamedSize, so a longer
  // header is skipped whole.
  if (!fits(header->size, header->compressedLength, fileSize))
    return std::unexpected(outOfBounds("the table of contents runs past the end of the file"));

  auto compressed = readAt(fd.get(), header->size, header->compressedLength);
  if (!compressed) return std::unexpected(compressed.error());
  auto text = inflateTableOfContents(*compressed, header->inflatedLength);
  if (!text) return std::unexpected(text.error());
  auto toc = XarTableOfContents::parse(*text, limits);
  if (!toc) return std::unexpected(toc.error());

  XarArchive archive;
  archive.header_ = *header;
  // The bounds check above keeps heapStart_ within the file, so the next subtraction cannot wrap.
  // A 28-byte header and a 1000-byte table in a 5000-byte file put the heap at 1028 with 3972
  // bytes.
  archive.heapStart_ = header->size + header->compressedLength;
  archive.heapSize_ = fileSize - archive.heapStart_;
  const std::uint64_t heapSize = archive.heapSize_;

  // Without a checksum this block is skipped and the archive still opens, but copySignedData then
  // refuses with NoChecksum.
  if (header->checksum != XarChecksumAlgorithm::None) {
    if (!toc->checksum)
      return std::unexpected(XarError(XarError::Code::TableOfContentsInvalid,
                                      "the header names a checksum the table does not locate"));
    const std::size_t expectedLength = checksumLength(header->checksum);
    // The size must equal the digest length of the header's algorithm, which also keeps the read
    // below small.
    if (toc->checksum->size != expectedLength)
      return std::unexpected(XarError(XarError::Code::TableOfContentsInvalid,
                                      "a " + std::string(checksumAlgorithmName(header->checksum)) +
                                          " checksum of " + std::to_string(toc->checksum->size) +
                                          " bytes"));
    if (!fits(toc->checksum->offset, toc->checksum->size, heapSize))
      return std::unexpected(outOfBounds("the checksum lies outside the heap"));
    auto stored = readAt(fd.get(), archive.heapStart_ + toc->checksum->offset, toc->checksum->size);
    if (!stored) return std::unexpected(stored.error());
    // The digest covers the table as stored, in its compressed form, not the inflated text.
    if (*stored != checksumOf(header->checksum, *compressed))
      return std::unexpected(XarError(XarError::Code::ChecksumMismatch,
                                      "the stored " +
                                          std::string(checksumAlgorithmName(header->checksum)) +
                                          " checksum is not the digest of the table of contents"));
    archive.storedChecksum_ = std::move(*stored);
  }
  // One signature that is too large or out of range rejects the whole archive, even if the others
  // are fine.
  for (const auto& signature : toc->signatures) {
    if (signature.range.size > limits.maxSignatureBytes)
      return std::unexpected(outOfBounds("a signature of " + std::to_string(signature.range.size) +
                                         " bytes; at most " +
                                         std::to_string(limits.maxSignatureBytes)));
    if (!fits(signature.range.offset, signature.range.size, heapSize))
      return std::unexpected(outOfBounds("a signature lies outside the heap"));
  }
  archive.signatures_ = std::move(toc->signatures);
  // Moved last, because the reads above still go through the local descriptor.
  archive.fd_ = std::move(fd);
  return archive;
}

std::expected<XarSignedData, XarError> XarArchive::copySignedData(
    const XarSignature& signature) const {
  if (header_.checksum == XarChecksumAlgorithm::None)
    return std::unexpected(XarError(XarError::Code::NoChecksum, ""));
  // The caller may pass a signature that did not come from this archive, so its range is checked
  // again against this heap.
  if (!fits(signature.range.offset, signature.range.size, heapSize_))
    return std::unexpected(outOfBounds("the signature lies outside the heap"));
  auto bytes = readAt(fd_.get(), heapStart_ + signature.range.offset, signature.range.size);
  if (!bytes) return std::unexpected(bytes.error());
  // The checksum is a copy of the one compared in open, so it is not read from the file again.
  return XarSignedData{storedChecksum_, std::move(*bytes)};
}

}  // namespace dravik::xar
