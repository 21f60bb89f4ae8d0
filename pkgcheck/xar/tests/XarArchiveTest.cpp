/*
 * Tests opening xar archives from bsdtar, from the package writer and from hand-written tables,
 * both intact and damaged. Most tests build the bytes in memory, edit them at known offsets, open
 * them through a memory file and compare the error code. Only the tests about files on disk open
 * by path. The edits rely on the header layout: size at byte 4, version at 6, compressed length at
 * 8, inflated length at 16 and algorithm at 24. Tests using bsdtar archives need that tool
 * installed.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>

#include "pkgcheck/xar/XarArchive.h"
#include "platform/process/CommandRunner.h"
#include "testing/packages/PackageWriter.h"
#include "testing/support/CertificateChain.h"
#include "testing/support/TempDir.h"

using namespace dravik::xar;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Code = XarError::Code;

namespace {

// A file that cannot be opened gives empty bytes, not an error.
Bytes readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An archive made by bsdtar of two small files, with its checksum option ("sha1", "md5",
// "none").
Bytes bsdtarArchive(const std::string& checksum) {
  TempDir dir("xar");
  testing_support::writeFile(dir / "in/a.txt", "hello\n");
  testing_support::writeFile(dir / "in/d/b.txt", "world\n");
  platform::CommandOptions options;
  // Running inside "in" lets the relative names "a.txt" and "d" resolve and puts them into the
  // table without a folder prefix; a later test searches for "a.txt".
  options.workingDirectory = dir / "in";
  auto made = platform::runCommand(
      {"bsdtar", "--format", "xar", "--options", "xar:toc-checksum=" + checksum, "-cf",
       (dir / "t.xar").string(), "a.txt", "d"},
      options);
  if (!made || !made->exitedWith(0)) throw std::runtime_error("bsdtar failed");
  return readBytes(dir / "t.xar");
}

// A memory file counts as a regular file, so it passes the check that refuses FIFOs and devices.
// Empty input works too: writing 0 bytes returns 0, which equals the size, so the zero-length cut
// reaches the reader.
std::expected<XarArchive, XarError> openBytes(const Bytes& bytes, const XarLimits& limits = {}) {
  platform::UniqueFd fd(::memfd_create("xar", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("memfd failed");
  return XarArchive::open(std::move(fd), limits);
}

// Gives nothing for an archive that opened, so comparing with a code fails the test instead of
// reading an error that is not there.
std::optional<Code> failure(const std::expected<XarArchive, XarError>& opened) {
  if (opened) return std::nullopt;
  return opened.error().code();
}

std::uint64_t bigEndianAt(const Bytes& bytes, std::size_t offset, int width) {
  std::uint64_t value = 0;
  for (int index = 0; index < width; ++index) value = value << 8 | bytes[offset + index];
  return value;
}

// Fills the field from its last byte backwards, taking the low 8 bits each time. The value 27 at
// width 2 becomes 00 1B; bits beyond the width are dropped.
void putBigEndianAt(Bytes& bytes, std::size_t offset, std::uint64_t value, int width) {
  for (int index = width - 1; index >= 0; --index, value >>= 8)
    bytes[offset + index] = static_cast<std::uint8_t>(value);
}

std::string inflatedTableOf(const Bytes& archive) {
  const auto headerSize = bigEndianAt(archive, 4, 2);
  const auto compressed = bigEndianAt(archive, 8, 8);
  // The header declares the inflated length, so the buffer has exactly the room the table needs.
  std::string text(bigEndianAt(archive, 16, 8), '\0');
  uLongf length = text.size();
  uncompress(reinterpret_cast<Bytef*>(text.data()), &length, archive.data() + headerSize,
             compressed);
  return text;
}

// The archive with its table of contents replaced by `toc`, compressed again, and the heap
// (stored checksum included) left as it was: what someone who edits a signed package does.
Bytes withTableOfContents(const Bytes& archive, const std::string& toc) {
  const auto headerSize = bigEndianAt(archive, 4, 2);
  const auto compressedLength = bigEndianAt(archive, 8, 8);
  // The bound is the worst case; compress2 replaces it with the real length, and the buffer is cut
  // to that before its size goes into the header.
  uLongf length = compressBound(toc.size());
  Bytes compressed(length);
  compress2(compressed.data(), &length, reinterpret_cast<const Bytef*>(toc.data()), toc.size(), 9);
  compressed.resize(length);
  // The header is copied whole and only its two length fields are rewritten, so the checksum
  // algorithm stays the one the heap was written for.
  Bytes result(archive.begin(), archive.begin() + static_cast<long>(headerSize));
  putBigEndianAt(result, 8, compressed.size(), 8);
  putBigEndianAt(result, 16, toc.size(), 8);
  result.insert(result.end(), compressed.begin(), compressed.end());
  // The old heap starts where the old table ended. Heap offsets count from the heap's start, so
  // they still hold although the new table may have another length.
  result.insert(result.end(), archive.begin() + static_cast<long>(headerSize + compressedLength),
                archive.end());
  return result;
}

// Changes the first match only, and throws when there is none, so a test cannot go on with an
// unedited table by mistake.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from);
  return text.replace(at, from.size(), to);
}

// Covers the first 20 bytes of the heap, the length of a SHA-1 digest, so crafted signatures can
// start at offset 20.
const std::string kChecksumSha1 =
    "<checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>";

// A hand-written table of contents around the given elements, with a SHA-1 checksum and a heap
// of 64 bytes after it.
Bytes craftedArchive(const std::string& elements, const std::string& checksum = kChecksumSha1) {
  // With the 20-byte checksum and the 64 bytes after it, the heap is 84 bytes long, and a range
  // must end at 84 or before.
  const std::string toc =
      "<?xml version=\"1.0\"?><xar><toc>" + checksum + elements + "</toc></xar>";
  return testing_support::writeXar(toc, "sha1", Bytes(64, 0xAB)).bytes;
}

}  // namespace

// Checks the reader against archives from an independent writer, for the three algorithms that the
// header gives by number.
TEST(XarArchiveTest, OpensArchivesMadeByBsdtarWithEachChecksum) {
  struct Case {
    const char* option;
    XarChecksumAlgorithm algorithm;
    std::size_t checksumLength;
  };
  for (const Case& c :
       {Case{"sha1", XarChecksumAlgorithm::Sha1, 20}, Case{"md5", XarChecksumAlgorithm::Md5, 16},
        Case{"none", XarChecksumAlgorithm::None, 0}}) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    const auto bytes = bsdtarArchive(c.option);
    testing_support::writeFile(dir / "t.pkg", std::string(bytes.begin(), bytes.end()));
    auto archive = XarArchive::open(dir / "t.pkg");
    ASSERT_TRUE(archive.has_value()) << archive.error().description();
    EXPECT_EQ(archive->header().checksum, c.algorithm);
    EXPECT_EQ(archive->storedChecksum().size(), c.checksumLength);
    // The archives are written without signing, so an empty list is the right answer and not a
    // failure.
    EXPECT_TRUE(archive->signatures().empty());
  }
}

// Covers accidental damage to the table or checksum, and a deliberate edit that leaves the table
// valid in itself.
TEST(XarArchiveTest, AChangedTableOfContentsOrStoredChecksumFailsTheOpen) {
  for (const std::string option : {"sha1", "md5"}) {
    SCOPED_TRACE(option);
    const auto original = bsdtarArchive(option);
    // Shows that the unedited bytes open, so the failures below come from the edits alone.
    ASSERT_TRUE(openBytes(original).has_value());
    const auto headerSize = bigEndianAt(original, 4, 2);
    const auto compressedLength = bigEndianAt(original, 8, 8);

    // One byte of the compressed table changed: whatever it breaks, the archive does not open.
    for (std::size_t at :
         {headerSize + 2, headerSize + compressedLength / 2, headerSize + compressedLength - 1}) {
      // The three positions are the byte after zlib's two-byte header, the middle of the data, and
      // the last byte of the trailing Adler-32.
      auto changed = original;
      changed[at] ^= 0x01;
      // No particular code is expected, because the damage may show up while inflating or only
      // when the digest is compared.
      EXPECT_FALSE(openBytes(changed).has_value()) << "byte " << at;
    }
    // One byte of the stored checksum changed.
    auto changedChecksum = original;
    // The stored checksum lies at heap offset 0, directly after the compressed table. The table
    // itself is untouched, so only the comparison can fail.
    changedChecksum[headerSize + compressedLength] ^= 0x80;
    EXPECT_EQ(failure(openBytes(changedChecksum)), Code::ChecksumMismatch);

    // A well-formed table with another file name, compressed again, under the old checksum.
    const auto edited =
        withTableOfContents(original, replaced(inflatedTableOf(original), "a.txt", "x.txt"));
    // The edited table inflates to its declared length and parses, so nothing but the digest gives
    // the change away.
    EXPECT_EQ(failure(openBytes(edited)), Code::ChecksumMismatch);
  }
}

TEST(XarArchiveTest, ReadsSignaturesInDocumentOrderWithTheirCertificates) {
  const auto& chain = testing_support::CertificateChain::shared();
  const auto leaf = testing_support::CertificateChain::readDer(chain.leaf.der);
  const auto intermediate = testing_support::CertificateChain::readDer(chain.intermediate.der);
  // Makes a signer that returns `size` bytes: the checksum it is handed, then the fill byte. For
  // SHA-1 and 256 bytes that is 20 bytes of digest and 236 of 0x11. The size must be at least the
  // digest's length, up to 64 for SHA-512, or the copy would run past the buffer. Fill and size
  // are captured by value because the signer runs after this call has returned.
  auto fixed = [](std::uint8_t fill, std::size_t size) {
    return [=](std::span<const std::uint8_t> checksum) {
      Bytes bytes(size, fill);
      std::copy(checksum.begin(), checksum.end(), bytes.begin());
      return bytes;
    };
  };
  // The first two are numbers in the header; the two SHA-2 digests are reachable only through the
  // named form, so both ways of parsing are covered.
  for (const std::string checksum : {"sha1", "md5", "sha256", "sha512"}) {
    SCOPED_TRACE(checksum);
    testing_support::PackageLayout layout;
    layout.checksum = checksum;
    layout.signatures = {{"signature", "RSA", fixed(0x11, 256), {leaf, intermediate}},
                         {"x-signature", "CMS", fixed(0x22, 300), {leaf}}};
    const auto written = testing_support::writePackage(layout);
    auto archive = openBytes(written.bytes);
    ASSERT_TRUE(archive.has_value()) << archive.error().description();
    EXPECT_EQ(archive->storedChecksum(), written.checksum);
    const auto& signatures = archive->signatures();
    ASSERT_EQ(signatures.size(), 2u);
    EXPECT_EQ(signatures[0].type, "RSA");
    EXPECT_EQ(signatures[0].element, "signature");
    EXPECT_EQ(signatures[1].type, "CMS");
    EXPECT_EQ(signatures[1].element, "x-signature");
    ASSERT_EQ(signatures[0].x509CertificateCount(), 2u);
    EXPECT_EQ(signatures[0].x509CertificateData(0), leaf);
    EXPECT_EQ(signatures[0].x509CertificateData(1), intermediate);
    // With two certificates, 2 is the first index out of range.
    EXPECT_FALSE(signatures[0].x509CertificateData(2).has_value());

    // The second signature is asked for on purpose: it has another fill byte and length than the
    // first, so using the wrong range would show.
    auto signedData = archive->copySignedData(signatures[1]);
    ASSERT_TRUE(signedData.has_value()) << signedData.error().description();
    EXPECT_EQ(signedData->checksum, written.checksum);
    EXPECT_EQ(signedData->signature, fixed(0x22, 300)(written.checksum));
  }
}

// Opening succeeds and the signature is listed; only the request for signed data fails, because
// there is no checksum that it could sign.
TEST(XarArchiveTest, AnArchiveWithoutChecksumHasNoSignedData) {
  testing_support::PackageLayout layout;
  layout.checksum = "none";
  layout.signatures = {{"signature", "CMS", [](auto) { return Bytes(10, 1); }, {}}};
  auto archive = openBytes(testing_support::writePackage(layout).bytes);
  ASSERT_TRUE(archive.has_value()) << archive.error().description();
  ASSERT_EQ(archive->signatures().size(), 1u);
  auto signedData = archive->copySignedData(archive->signatures()[0]);
  ASSERT_FALSE(signedData.has_value());
  EXPECT_EQ(signedData.error().code(), Code::NoChecksum);
}

TEST(XarArchiveTest, FilesThatAreNoArchiveFailWithAReason) {
  TempDir dir;
  // At 47 characters the text is longer than the 28 fixed header bytes, so the missing "xar!"
  // refuses it; the empty file covers the length test.
  testing_support::writeFile(dir / "text.pkg", "just some text that is long enough for a header");
  testing_support::writeFile(dir / "empty.pkg", "");
  // A blocking open of a FIFO for reading waits until something opens it for writing, which
  // nothing does here, so a regression would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.pkg").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.pkg");
  struct Case {
    const char* name;
    Code code;
    int systemError;
  };
  for (const Case& c :
       {Case{"text.pkg", Code::NotXarArchive, 0}, Case{"empty.pkg", Code::NotXarArchive, 0},
        Case{"fifo.pkg", Code::NotRegularFile, 0},  // must not wait for a writer
        Case{"folder.pkg", Code::NotRegularFile, 0},
        Case{"missing.pkg", Code::FileNotOpened, ENOENT}}) {
    SCOPED_TRACE(c.name);
    auto archive = XarArchive::open(dir / c.name);
    ASSERT_FALSE(archive.has_value());
    EXPECT_EQ(archive.error().code(), c.code);
    // An errno is expected only where a system call failed; refusals of the file's kind or content
    // must report 0.
    EXPECT_EQ(archive.error().systemError(), c.systemError);
    EXPECT_FALSE(archive.error().description().empty());
  }
}

TEST(XarArchiveTest, EveryCutOfAnArchiveFailsCleanly) {
  testing_support::PackageLayout layout;
  // The 30 bytes are no real certificate. That is enough here, as the table parser keeps
  // certificates as text without decoding them.
  layout.signatures = {{"signature", "CMS", [](auto) { return Bytes(40, 7); }, {Bytes(30, 3)}}};
  const auto whole = testing_support::writePackage(layout).bytes;
  ASSERT_TRUE(openBytes(whole).has_value());
  // The file data comes last and nothing points past the signature, so the cuts that keep the
  // signature are fine; every shorter one fails.
  const std::size_t needed = whole.size() - layout.files.front().second.size();
  // Starts at 0, so the empty file and every partial header are tried as well. It stops before
  // `needed`, because a cut of exactly that length still holds the whole signature.
  for (std::size_t length = 0; length < needed; ++length) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
    EXPECT_FALSE(openBytes(cut).has_value()) << "cut at " << length;
  }
}

// Each case overwrites a single field of a good archive, so the expected code belongs to that
// field.
TEST(XarArchiveTest, HostileHeaderFieldsAreRefused) {
  const auto good = bsdtarArchive("sha1");
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint64_t value;
    int width;
    Code code;
  };
  // The order of checks matters for the lengths. 1 << 20 is under the default cap of 16 << 20 but
  // longer than the file, so it is out of bounds. The value near 2^64 must hit the cap first:
  // added to a 28-byte header it would wrap round to 17 and look as if it fitted. The inflated
  // length is tried one below and one above the truth, as both must be refused.
  const Case cases[] = {
      {"version 2", 6, 2, 2, Code::UnsupportedHeader},
      {"header size 27", 4, 27, 2, Code::UnsupportedHeader},
      {"header size past the file", 4, 0xFFFF, 2, Code::OutOfBounds},
      {"table longer than the file", 8, 1u << 20, 8, Code::OutOfBounds},
      {"table length near 2^64", 8, std::numeric_limits<std::uint64_t>::max() - 10, 8,
       Code::TableOfContentsTooLarge},
      {"inflated length over the cap", 16, 1ull << 40, 8, Code::TableOfContentsTooLarge},
      {"inflated length one short", 16, bigEndianAt(good, 16, 8) - 1, 8,
       Code::TableOfContentsCorrupt},
      {"inflated length one over", 16, bigEndianAt(good, 16, 8) + 1, 8,
       Code::TableOfContentsCorrupt},
      {"empty table", 8, 0, 8, Code::TableOfContentsCorrupt},
      {"unknown algorithm", 24, 7, 4, Code::UnsupportedChecksum},
      {"named algorithm in a short header", 24, 3, 4, Code::UnsupportedHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the edits from adding up.
    auto bytes = good;
    putBigEndianAt(bytes, c.offset, c.value, c.width);
    EXPECT_EQ(failure(openBytes(bytes)), c.code);
  }

  // A named algorithm nobody knows, in a header of the right size.
  testing_support::PackageLayout layout;
  layout.checksum = "sha256";
  auto named = testing_support::writePackage(layout).bytes;
  // Five characters include the NUL. Without it, the rest of "sha256" would remain and the name
  // would read "sha356".
  std::copy_n("sha3", 5, named.begin() + 28);
  EXPECT_EQ(failure(openBytes(named)), Code::UnsupportedChecksum);
}

TEST(XarArchiveTest, HostileTableEntriesAreRefused) {
  // Offset 20 and size 8 lie inside the heap, and the element is left open so that a case can add
  // children before `end`. Any refusal then comes from what was added.
  const std::string signature = "<signature style=\"CMS\"><offset>20</offset><size>8</size>";
  const std::string end = "</signature>";
  std::string manyCertificates = "<KeyInfo><X509Data>";
  // One more than the default of 32 certificates per signature.
  for (int index = 0; index < 33; ++index)
    manyCertificates += "<X509Certificate>AA==</X509Certificate>";
  manyCertificates += "</X509Data></KeyInfo>";
  std::string manySignatures;
  // One more than the default of 16 signatures.
  for (int index = 0; index < 17; ++index) manySignatures += signature + end;

  struct Case {
    const char* name;
    std::string elements;
    std::string checksum;
    Code code;
  };
  // The codes separate kinds of refusal. 18446744073709551615 is the largest 64-bit value, so it
  // parses, but adding the size 2 wraps to 1, which would seem to lie inside the heap: out of
  // bounds. One more no longer fits 64 bits and is already refused as a number. A checksum that is
  // absent, or 16 bytes long where SHA-1 needs 20, makes the table invalid; 70 + 20 = 90 leads
  // past the heap.
  const Case cases[] = {
      {"signature past the heap",
       "<signature style=\"CMS\"><offset>80</offset><size>8</size>" + end, kChecksumSha1,
       Code::OutOfBounds},
      {"offset that wraps round",
       "<signature style=\"CMS\"><offset>18446744073709551615</offset><size>2</size>" + end,
       kChecksumSha1, Code::OutOfBounds},
      {"offset over 64 bits",
       "<signature style=\"CMS\"><offset>18446744073709551616</offset><size>2</size>" + end,
       kChecksumSha1, Code::TableOfContentsInvalid},
      {"negative size", "<signature style=\"CMS\"><offset>20</offset><size>-1</size>" + end,
       kChecksumSha1, Code::TableOfContentsInvalid},
      {"size in hexadecimal", "<signature style=\"CMS\"><offset>20</offset><size>0x8</size>" + end,
       kChecksumSha1, Code::TableOfContentsInvalid},
      {"no size", "<signature style=\"CMS\"><offset>20</offset>" + end, kChecksumSha1,
       Code::TableOfContentsInvalid},
      {"too many signatures", manySignatures, kChecksumSha1, Code::OutOfBounds},
      {"too many certificates", signature + manyCertificates + end, kChecksumSha1,
       Code::OutOfBounds},
      {"no checksum element", "", "", Code::TableOfContentsInvalid},
      {"checksum of the wrong length", "",
       "<checksum style=\"sha1\"><offset>0</offset><size>16</size></checksum>",
       Code::TableOfContentsInvalid},
      {"checksum outside the heap", "",
       "<checksum style=\"sha1\"><offset>70</offset><size>20</size></checksum>", Code::OutOfBounds},
      {"two checksums", kChecksumSha1, kChecksumSha1, Code::TableOfContentsInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(openBytes(craftedArchive(c.elements, c.checksum))), c.code);
  }

  // Text that is no XML, XML of another kind, and an offset given by an entity, which must not
  // be expanded (expanded, it would point at valid heap bytes).
  for (const std::string& toc :
       {std::string("not xml at all"), std::string("<?xml version=\"1.0\"?><other/>"),
        std::string("<?xml version=\"1.0\"?><!DOCTYPE xar [<!ENTITY e \"20\">]><xar><toc>"
                    "<signature style=\"CMS\"><offset>&e;</offset><size>1</size></signature>"
                    "</toc></xar>")}) {
    // The header names no checksum, so its absence from these tables cannot be the cause. An
    // expanded entity would give offset 20 and size 1, inside the 64-byte heap, and the archive
    // would open.
    auto opened = openBytes(testing_support::writeXar(toc, "none", Bytes(64, 0)).bytes);
    EXPECT_EQ(failure(opened), Code::TableOfContentsInvalid) << toc;
  }
}

// The same kind of archive opens under the default limits in the tests above, so the lowered cap
// is the only cause of the failure.
TEST(XarArchiveTest, LimitsCapWhatTheTableMayDeclare) {
  const auto bytes = bsdtarArchive("sha1");
  XarLimits small;
  small.maxTableOfContentsBytes = 100;
  EXPECT_EQ(failure(openBytes(bytes, small)), Code::TableOfContentsTooLarge);
}
