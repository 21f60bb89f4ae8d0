#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/security/macho/MachOReader.h"

namespace zv {

// The code-signature super blob at the start of an image's signature area. All its words are
// big-endian on disk and held in host order; index offsets count from byte 0 of `data`.
class MachSuperBlob {
 public:
  struct Index {
    std::uint32_t type;
    std::uint32_t offset;
  };

  // The magic of the blob that wraps the CMS signature (its length counts its 8-byte head).
  static constexpr std::uint32_t kSignatureWrapperMagic = 0xFADE0B01;

  // Reads the three head words and `count` index entries; a read past the bytes fails with
  // tooFewBytesForType("UInt32"). Only entries the bytes hold are ever stored.
  static std::expected<MachSuperBlob, MachOError> parse(MachOBytes data);

  const MachOBytes& data() const { return data_; }
  std::uint32_t magic() const { return magic_; }
  std::uint32_t length() const { return length_; }
  std::uint32_t count() const { return count_; }
  const std::vector<Index>& indexes() const { return indexes_; }

  // The CMS signature: the content of the first entry that holds the wrapper blob (the entry's
  // type is not looked at); empty bytes when no entry does (an ad-hoc signature) and when the
  // wrapper's length is 8 or less. Fails when an entry lies beyond the bytes or the wrapper's
  // content runs past them.
  std::expected<MachOBytes, MachOError> cmsSignature() const;

 private:
  MachOBytes data_;
  std::uint32_t magic_ = 0, length_ = 0, count_ = 0;
  std::vector<Index> indexes_;
};

// A big-endian 32-bit word read through a reader (the code-signing format's order).
std::expected<std::uint32_t, MachOError> readBig32(MachOReader& reader,
                                                   std::optional<std::uint64_t> offset);

}  // namespace zv
