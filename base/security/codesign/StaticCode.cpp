/*
 * Checks the code signature embedded in a Mach-O file and reads its signer's certificates and
 * entitlements. A path is first resolved to an executable and, where there is one, its bundle's
 * Info.plist. A check then finds the slices to look at, parses each one's image and signature, and
 * verifies the CMS signature, the special slots and the code pages in that order, stopping at the
 * first failure. Certificates and entitlements are read separately from one preferred slice and do
 * not depend on the outcome of a check.
 */
#include "base/security/codesign/StaticCode.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/security/CmsSignature.h"
#include "base/security/macho/EmbeddedInfoPlist.h"
#include "base/security/macho/EmbeddedSignature.h"
#include "base/security/macho/MachOFatHeader.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/AtomicFile.h"

namespace zv {
namespace {

#if defined(__aarch64__)
constexpr std::int32_t kHostCpuType = 12;
#else
constexpr std::int32_t kHostCpuType = 7;
#endif

// Pages are hashed from blocks of this many bytes.
constexpr std::uint64_t kBlockBytes = 1 << 20;

// Gives null both for an unknown hash type and for a stored digest too long for its algorithm; run
// turns either into kCodeSignUnsupportedDigestAlgorithm. The truncated SHA-256 type uses the full
// algorithm, because matches compares only the stored length.
const EVP_MD* digestFor(std::uint8_t hashType, std::uint8_t hashSize) {
  const EVP_MD* digest = nullptr;
  switch (static_cast<CodeDirectory::HashType>(hashType)) {
    case CodeDirectory::HashType::sha1:
      digest = EVP_sha1();
      break;
    case CodeDirectory::HashType::sha256:
    case CodeDirectory::HashType::sha256Truncated:
      digest = EVP_sha256();
      break;
    case CodeDirectory::HashType::sha384:
      digest = EVP_sha384();
      break;
  }
  // A stored digest longer than the algorithm's cannot be right.
  if (digest && hashSize > EVP_MD_get_size(digest)) return nullptr;
  return digest;
}

bool matches(const EVP_MD* digest, std::span<const std::uint8_t> data,
             std::span<const std::uint8_t> stored) {
  unsigned char computed[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), computed, &length, digest, nullptr) != 1) return false;
  // A truncated digest is compared as a prefix: 20 stored bytes are held against the first 20 of
  // the 32 that SHA-256 computes.
  return stored.size() <= length && std::equal(stored.begin(), stored.end(), computed);
}

bool allZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

// The slices to look at: every one, or this machine's (else the first).
std::expected<std::vector<std::uint64_t>, CodeSignStatus> sliceOffsets(FileReader& reader,
                                                                       bool all) {
  auto fat = MachOFatHeader::read(reader);
  if (!fat) {
    // A file without a fat header is taken as a thin one, whose single slice starts at offset 0.
    // Whether a Mach-O image is really there is found out later, when the slice is parsed.
    if (fat.error().code == MachOError::Code::invalidFatHeader)
      return std::vector<std::uint64_t>{0};
    return std::unexpected(kCodeSignUnsigned);
  }
  if (fat->architectures.empty()) return std::unexpected(kCodeSignUnsigned);
  std::vector<std::uint64_t> offsets;
  for (const auto& architecture : fat->architectures) offsets.push_back(architecture.offset);
  if (all) return offsets;
  for (const auto& architecture : fat->architectures) {
    if (architecture.cpuType == MachHeader::CPUType(kHostCpuType))
      return std::vector{architecture.offset};
  }
  return std::vector{offsets.front()};
}

class SliceCheck {
 public:
  SliceCheck(MachOImage& image, const EmbeddedSignature& signature,
             const std::optional<std::filesystem::path>& bundleInfoPlist)
      : image_(image), signature_(signature), bundleInfoPlist_(bundleInfoPlist) {}

  CodeSignStatus run() {
    // The CMS signature covers the first code directory, so the signature must hold at least one.
    const auto& primary = signature_.codeDirectories().front();
    // An ad-hoc signature has no CMS part and goes straight to the digests. Where there is one it
    // is judged first, so an untrusted signer is reported even if the pages have been changed as
    // well.
    if (!signature_.cmsSignature().empty()) {
      auto cms = CmsSignature::parse(signature_.cmsSignature());
      if (!cms) return kCodeSignSignatureFailed;
      switch (cms->verify(primary.bytes(), XKU_CODE_SIGN).outcome) {
        case CmsSignature::Outcome::valid:
          break;
        case CmsSignature::Outcome::badSignature:
          return kCodeSignSignatureFailed;
        case CmsSignature::Outcome::untrusted:
          return kCodeSignSignatureUntrusted;
      }
    }
    // Each directory carries its own hash type and its own digests of the same content, so the
    // digest is chosen anew for each and all of them have to match.
    for (const auto& directory : signature_.codeDirectories()) {
      const EVP_MD* digest = digestFor(directory.hashType(), directory.hashSize());
      if (!digest) return kCodeSignUnsupportedDigestAlgorithm;
      if (auto status = checkSpecialSlots(directory, digest); status != kCodeSignValid)
        return status;
      if (auto status = checkPages(directory, digest); status != kCodeSignValid) return status;
    }
    return kCodeSignValid;
  }

 private:
  CodeSignStatus checkSpecialSlots(const CodeDirectory& directory, const EVP_MD* digest) {
    for (std::uint32_t slot = 1; slot <= directory.specialSlotCount(); ++slot) {
      // Special slots count from 1, and the loop stays within the directory's count, which is what
      // allows the result to be dereferenced unchecked.
      const auto stored = *directory.specialSlotHash(slot);
      // An all-zero digest marks a slot that vouches for nothing. Code signed without an
      // Info.plist therefore stays valid when a bundle with one is put around it.
      if (allZero(stored) || slot == CodeDirectory::kSlotResources) continue;
      if (slot == CodeDirectory::kSlotInfoPlist) {
        const auto plist = infoPlist();
        if (!plist || !matches(digest, *plist, stored)) return kCodeSignInfoPlistFailed;
        continue;
      }
      const auto blob = signature_.blob(slot);
      // A slot with a digest but no blob fails too, so a vouched-for blob cannot simply be
      // removed.
      if (!blob || !matches(digest, *blob, stored)) return kCodeSignSignatureFailed;
    }
    return kCodeSignValid;
  }

  CodeSignStatus checkPages(const CodeDirectory& directory, const EVP_MD* digest) {
    const std::uint64_t limit = directory.codeLimit();
    const std::uint64_t pageSize =
        directory.pageSizeLog2() ? std::uint64_t{1} << directory.pageSizeLog2() : limit;
    // The count is rounded up for a short last page. With a limit of 10000 and pages of 4096
    // bytes, 14095 / 4096 gives 3 pages, the last holding 1808 bytes.
    const std::uint64_t pages = limit == 0 ? 0 : (limit + pageSize - 1) / pageSize;
    // The count has to agree exactly before any page is hashed, since it keeps the page numbers
    // passed to codeHash within the directory's slots.
    if (pages != directory.codeSlotCount()) return kCodeSignSignatureFailed;
    // A block is a whole number of pages, so no page is split between two reads. For pages larger
    // than 1 MiB the subtraction gives 0 and the block becomes a single page.
    const std::uint64_t block = std::max(pageSize, kBlockBytes - kBlockBytes % pageSize);
    std::uint64_t page = 0;
    for (std::uint64_t start = 0; start < limit; start += block) {
      const std::uint64_t length = std::min(block, limit - start);
      auto bytes = image_.readBytes(start, static_cast<std::int64_t>(length), true);
      if (!bytes) return kCodeSignSignatureFailed;
      // The page number runs on across blocks, while the position starts again at 0 in each.
      for (std::uint64_t at = 0; at < bytes->size(); at += pageSize, ++page) {
        const auto data = std::span<const std::uint8_t>(*bytes).subspan(
            at, std::min(pageSize, bytes->size() - at));
        if (!matches(digest, data, directory.codeHash(static_cast<std::uint32_t>(page))))
          return kCodeSignSignatureFailed;
      }
    }
    return kCodeSignValid;
  }

  // The embedded Info.plist's bytes, else the bundle's.
  std::optional<MachOBytes> infoPlist() {
    // An embedded Info.plist takes precedence. If it is too large or cannot be read, the result is
    // nothing rather than the bundle's file, and the check fails with kCodeSignInfoPlistFailed.
    if (const auto* section = findEmbeddedInfoPlist(image_)) {
      if (section->size > kMaxEmbeddedInfoPlistBytes) return std::nullopt;
      auto bytes =
          image_.readBytes(section->offset, static_cast<std::int64_t>(section->size), true);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    }
    if (!bundleInfoPlist_) return std::nullopt;
    auto text = platform::readWholeFile(
        *bundleInfoPlist_, {.maxBytes = kMaxEmbeddedInfoPlistBytes, .followLinks = false});
    if (!text) return std::nullopt;
    return MachOBytes(text->begin(), text->end());
  }

  MachOImage& image_;
  const EmbeddedSignature& signature_;
  const std::optional<std::filesystem::path>& bundleInfoPlist_;
};

// The embedded signature of this machine's slice (else the first).
std::optional<EmbeddedSignature> preferredSignature(const std::filesystem::path& executable) {
  // Any failure on the way gives nothing, so callers cannot tell an unreadable file from an
  // unsigned one; checkValidity makes that distinction.
  auto reader = FileReader::open(executable);
  if (!reader) return std::nullopt;
  auto offsets = sliceOffsets(**reader, false);
  if (!offsets) return std::nullopt;
  auto image = MachOImage::parse(*reader, offsets->front());
  if (!image) return std::nullopt;
  auto signature = EmbeddedSignature::read(*image);
  if (!signature || !*signature) return std::nullopt;
  return std::move(**signature);
}

}  // namespace

std::expected<StaticCode, CodeSignStatus> StaticCode::createWithPath(
    const std::filesystem::path& path) {
  std::error_code error;
  // A folder has to open as a bundle with an executable; a plain folder is reported as no code
  // found.
  if (std::filesystem::is_directory(path, error)) {
    auto bundle = platform::Bundle::open(path);
    auto executable = bundle ? bundle->executablePath() : std::nullopt;
    if (!executable) return std::unexpected(kCodeSignStaticCodeNotFound);
    return StaticCode(*executable, bundle->infoPlistPath());
  }
  return createForFile(path, path);
}

std::expected<StaticCode, CodeSignStatus> StaticCode::createForFile(
    const std::filesystem::path& file, const std::filesystem::path& name) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return std::unexpected(kCodeSignStaticCodeNotFound);
  // An executable at X.app/Contents/MacOS/X belongs to the bundle X.app.
  std::optional<std::filesystem::path> infoPlist;
  // Only the name is looked at here, not the file. A file of /proc/self/fd/5 named
  // /Applications/X.app/Contents/MacOS/X gets /Applications/X.app/Contents/Info.plist, which need
  // not exist until a slot asks for it.
  const auto folder = name.parent_path();
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
    infoPlist = folder.parent_path() / "Info.plist";
  return StaticCode(file, std::move(infoPlist));
}

// Opens the file once and reads all the slices through that reader. The first slice that fails
// decides the status, so one unsigned slice makes a universal file unsigned.
CodeSignStatus StaticCode::checkValidity(std::uint32_t flags) const {
  auto reader = FileReader::open(executable_);
  if (!reader) return kCodeSignStaticCodeNotFound;
  auto offsets = sliceOffsets(**reader, flags & kCheckAllArchitectures);
  if (!offsets) return offsets.error();
  for (const auto offset : *offsets) {
    // Bytes that are no Mach-O image are no signed code.
    auto image = MachOImage::parse(*reader, offset);
    if (!image) return kCodeSignUnsigned;
    auto signature = EmbeddedSignature::read(*image);
    // Two levels are told apart: an error means a signature that cannot be read, an empty result
    // means that the slice has none.
    if (!signature) return kCodeSignSignatureFailed;
    if (!*signature) return kCodeSignUnsigned;
    if (auto status = SliceCheck(*image, **signature, infoPlist_).run(); status != kCodeSignValid)
      return status;
  }
  return kCodeSignValid;
}

std::vector<Certificate> StaticCode::certificates() const {
  const auto signature = preferredSignature(executable_);
  if (!signature || signature->cmsSignature().empty()) return {};
  auto cms = CmsSignature::parse(signature->cmsSignature());
  if (!cms) return {};
  // The chain is what the signature carries, taken without verifying it; trust in it comes only
  // from the status of checkValidity.
  return cms->signerChain();
}

std::optional<std::string> StaticCode::entitlements() const {
  const auto signature = preferredSignature(executable_);
  if (!signature) return std::nullopt;
  return signature->entitlements();
}

namespace {

// The certificates are collected even when the check fails, so a caller must look at the status
// before relying on them. When no code was found, the status stands alone.
CodeSignatureCheck checked(const std::expected<StaticCode, CodeSignStatus>& code) {
  if (!code) return {code.error(), {}};
  return {code->checkValidity(StaticCode::kCheckAllArchitectures |
                              StaticCode::kDoNotValidateResources | StaticCode::kCheckNestedCode),
          code->certificates()};
}

}  // namespace

CodeSignatureCheck CodeSignatureCheck::check(const std::filesystem::path& path) {
  return checked(StaticCode::createWithPath(path));
}

CodeSignatureCheck CodeSignatureCheck::check(const std::filesystem::path& file,
                                             const std::filesystem::path& name) {
  return checked(StaticCode::createForFile(file, name));
}

}  // namespace zv
