/*
 * Splits an image's signature area into code directories and CMS bytes, and looks up other blobs
 * on demand. read() goes from the load command to the area, the super blob and then parse(),
 * passing on the first error. Both parse() and blob() locate entries through blobAt(), which
 * bounds each one by the area.
 */
#include "base/security/macho/EmbeddedSignature.h"

namespace zv {
namespace {

// The blob at an entry's offset, its length from its head, wholly inside the area.
std::expected<std::span<const std::uint8_t>, MachOError> blobAt(const MachOBytes& area,
                                                                std::uint32_t offset) {
  // Adding in 64 bits keeps an offset near the 32-bit maximum from wrapping to a small sum that
  // would pass.
  if (std::uint64_t{offset} + 8 > area.size())
    return std::unexpected(MachOError::tooFewBytesForType("blob", offset));
  const std::uint32_t length = macho::loadBig32(area.data() + offset + 4);
  if (length < 8 || std::uint64_t{offset} + length > area.size())
    return std::unexpected(MachOError::tooFewBytesForRequest(length, offset));
  return std::span<const std::uint8_t>(area).subspan(offset, length);
}

}  // namespace

std::expected<EmbeddedSignature, MachOError> EmbeddedSignature::parse(MachSuperBlob superBlob) {
  if (superBlob.magic() != kMagic)
    return std::unexpected(MachOError::withMagic(MachOError::Code::invalidBlob, superBlob.magic()));
  EmbeddedSignature signature;
  // The super blob must reach its final heap place before any directory is parsed, because the
  // directories keep spans into its data.
  signature.superBlob_ = std::make_unique<MachSuperBlob>(std::move(superBlob));
  const auto& area = signature.superBlob_->data();
  std::optional<CodeDirectory> primary;
  std::vector<CodeDirectory> alternates;
  for (const auto& index : signature.superBlob_->indexes()) {
    auto blob = blobAt(area, index.offset);
    if (!blob) return std::unexpected(blob.error());
    const bool isPrimary = index.type == kSlotCodeDirectory;
    const bool isAlternate = index.type >= kSlotAlternateCodeDirectories &&
                             index.type < kSlotAlternateCodeDirectories + 5;
    // The skip comes after blobAt(), so an entry of any type that lies outside the area fails the
    // whole parse. Types 0x1000 to 0x1004 count as alternates.
    if (!isPrimary && !isAlternate) continue;
    auto directory = CodeDirectory::parse(*blob);
    if (!directory) return std::unexpected(directory.error());
    // The first primary directory wins; a further one must still parse but is then dropped.
    if (isPrimary && !primary)
      primary = std::move(*directory);
    else if (isAlternate)
      alternates.push_back(std::move(*directory));
  }
  if (!primary) return std::unexpected(MachOError::tooFewBytesForType("code directory", 0));
  // Alternates are collected apart so that the primary comes first even when the index lists it
  // later.
  signature.codeDirectories_.push_back(std::move(*primary));
  for (auto& alternate : alternates) signature.codeDirectories_.push_back(std::move(alternate));
  auto cms = signature.superBlob_->cmsSignature();
  if (!cms) return std::unexpected(cms.error());
  signature.cms_ = std::move(*cms);
  return signature;
}

std::expected<std::optional<EmbeddedSignature>, MachOError> EmbeddedSignature::read(
    MachOImage& image) {
  const auto* command = image.first<CodeSignatureCommand>();
  if (!command) return std::nullopt;
  auto area = command->readLinkEditData(image, kMaxAreaSize);
  if (!area) return std::unexpected(area.error());
  auto superBlob = MachSuperBlob::parse(std::move(*area));
  if (!superBlob) return std::unexpected(superBlob.error());
  auto signature = parse(std::move(*superBlob));
  if (!signature) return std::unexpected(signature.error());
  return std::optional<EmbeddedSignature>(std::move(*signature));
}

std::optional<std::span<const std::uint8_t>> EmbeddedSignature::blob(std::uint32_t type) const {
  for (const auto& index : superBlob_->indexes()) {
    // The first entry of the type decides; later duplicates are not tried.
    if (index.type != type) continue;
    auto blob = blobAt(superBlob_->data(), index.offset);
    if (blob) return *blob;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> EmbeddedSignature::entitlements() const {
  auto entitlements = blob(CodeDirectory::kSlotEntitlements);
  if (!entitlements || macho::loadBig32(entitlements->data()) != kEntitlementsMagic)
    return std::nullopt;
  // Skips the magic and length words. blobAt() guarantees at least 8 bytes, so a blob with only a
  // head yields an empty string.
  return std::string(entitlements->begin() + 8, entitlements->end());
}

}  // namespace zv
