#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/security/macho/CodeDirectory.h"
#include "base/security/macho/MachOImage.h"
#include "base/security/macho/MachSuperBlob.h"

namespace zv {

// An image's embedded signature read apart: its code directories (the primary one first, then
// the alternates), the blobs its special slots vouch for, and the CMS signature over the
// primary directory (empty for an ad-hoc signature). Every blob lies inside the signature
// area; its length comes from its own head and is checked against the area.
class EmbeddedSignature {
 public:
  static constexpr std::uint32_t kMagic = 0xFADE0CC0;
  static constexpr std::uint32_t kRequirementsMagic = 0xFADE0C01;
  static constexpr std::uint32_t kEntitlementsMagic = 0xFADE7171;
  static constexpr std::uint32_t kDerEntitlementsMagic = 0xFADE7172;
  // Index types of the super blob.
  static constexpr std::uint32_t kSlotCodeDirectory = 0;
  static constexpr std::uint32_t kSlotAlternateCodeDirectories = 0x1000;  // up to five
  static constexpr std::uint32_t kSlotSignature = 0x10000;

  // The largest signature area the readers take in; the page digests of a 4 GiB image in two
  // directories stay well below it.
  static constexpr std::uint64_t kMaxAreaSize = 64 << 20;

  // The signature of an image: nothing when it has no code-signature command.
  static std::expected<std::optional<EmbeddedSignature>, MachOError> read(MachOImage& image);
  // Fails when the area holds no embedded signature, when an entry lies outside it, or when
  // it has no primary code directory.
  static std::expected<EmbeddedSignature, MachOError> parse(MachSuperBlob superBlob);

  EmbeddedSignature(const EmbeddedSignature&) = delete;
  EmbeddedSignature& operator=(const EmbeddedSignature&) = delete;
  EmbeddedSignature(EmbeddedSignature&&) = default;
  EmbeddedSignature& operator=(EmbeddedSignature&&) = default;

  const MachSuperBlob& superBlob() const { return *superBlob_; }
  // The primary directory first.
  const std::vector<CodeDirectory>& codeDirectories() const { return codeDirectories_; }
  // The whole blob (head included) of a super-blob entry type, as special slots hash it.
  std::optional<std::span<const std::uint8_t>> blob(std::uint32_t type) const;
  // The entitlements property list as the signature carries it (XML text).
  std::optional<std::string> entitlements() const;
  // The CMS signature's DER bytes; empty for an ad-hoc signature.
  const MachOBytes& cmsSignature() const { return cms_; }

 private:
  EmbeddedSignature() = default;
  // Held by pointer so that the directories' views stay valid when the value moves.
  std::unique_ptr<MachSuperBlob> superBlob_;
  std::vector<CodeDirectory> codeDirectories_;
  MachOBytes cms_;
};

}  // namespace zv
