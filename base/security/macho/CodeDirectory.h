#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/security/macho/MachOError.h"

namespace zv {

// One code directory of an embedded signature: the digests of the image's pages and of the
// signature's other blobs (its special slots), with the identifier it signs under. The view
// points into bytes its owner keeps alive; every offset it holds was checked against them.
class CodeDirectory {
 public:
  static constexpr std::uint32_t kMagic = 0xFADE0C02;
  // Digest kinds the format names.
  enum class HashType : std::uint8_t { sha1 = 1, sha256 = 2, sha256Truncated = 3, sha384 = 4 };
  // Flags of the directory.
  static constexpr std::uint32_t kFlagAdhoc = 0x2;
  static constexpr std::uint32_t kFlagLinkerSigned = 0x20000;

  // Special slots the checks look at (stored below the code hashes, slot n at -n).
  static constexpr std::uint32_t kSlotInfoPlist = 1;
  static constexpr std::uint32_t kSlotRequirements = 2;
  static constexpr std::uint32_t kSlotResources = 3;
  static constexpr std::uint32_t kSlotApplication = 4;
  static constexpr std::uint32_t kSlotEntitlements = 5;
  static constexpr std::uint32_t kSlotDerEntitlements = 7;

  // Parses the blob at the start of `blob` (its length taken from its head and checked).
  static std::expected<CodeDirectory, MachOError> parse(std::span<const std::uint8_t> blob);

  // The whole blob, as the CMS signature signs it.
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::uint32_t version() const { return version_; }
  std::uint32_t flags() const { return flags_; }
  std::uint8_t hashType() const { return hashType_; }
  std::uint8_t hashSize() const { return hashSize_; }
  // 0 means a single page covering the whole code.
  std::uint8_t pageSizeLog2() const { return pageSize_; }
  std::uint32_t codeSlotCount() const { return nCodeSlots_; }
  std::uint32_t specialSlotCount() const { return nSpecialSlots_; }
  std::uint64_t codeLimit() const { return codeLimit_; }
  const std::string& identifier() const { return identifier_; }
  const std::optional<std::string>& teamIdentifier() const { return teamIdentifier_; }

  // The stored digest of code page `index` (below codeSlotCount()).
  std::span<const std::uint8_t> codeHash(std::uint32_t index) const;
  // The stored digest of special slot `slot` (1 to specialSlotCount()), or nothing beyond.
  std::optional<std::span<const std::uint8_t>> specialSlotHash(std::uint32_t slot) const;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint32_t version_ = 0, flags_ = 0, hashOffset_ = 0, nSpecialSlots_ = 0, nCodeSlots_ = 0;
  std::uint64_t codeLimit_ = 0;
  std::uint8_t hashSize_ = 0, hashType_ = 0, pageSize_ = 0;
  std::string identifier_;
  std::optional<std::string> teamIdentifier_;
};

}  // namespace zv
