/*
 * Appends MessagePack values to a byte vector, choosing the shortest form for integers, lengths
 * and counts, with multi-byte numbers in big-endian order. It does not check structure: after an
 * array or map header the caller must write as many elements as were announced.
 */
#include "platform/xpc/XpcWriter.h"

#include <bit>
#include <limits>

namespace platform {

// Below 128 the value is its own type byte; above, a code names the width: 127 gives 7f, 200 gives
// cc c8 and 258 gives cd 01 02.
void XpcWriter::unsignedInteger(std::uint64_t value) {
  if (value < 128) {
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= std::numeric_limits<std::uint8_t>::max()) {
    out_.push_back(0xcc);
    bigEndian(static_cast<std::uint8_t>(value));
  } else if (value <= std::numeric_limits<std::uint16_t>::max()) {
    out_.push_back(0xcd);
    bigEndian(static_cast<std::uint16_t>(value));
  } else if (value <= std::numeric_limits<std::uint32_t>::max()) {
    out_.push_back(0xce);
    bigEndian(static_cast<std::uint32_t>(value));
  } else {
    out_.push_back(0xcf);
    bigEndian(value);
  }
}

void XpcWriter::integer(std::int64_t value) {
  if (value >= 0) return unsignedInteger(static_cast<std::uint64_t>(value));
  // From -32 to -1 the low byte of the two's complement is the whole encoding, so -5 gives fb.
  if (value >= -32) {
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value >= std::numeric_limits<std::int8_t>::min()) {
    out_.push_back(0xd0);
    // The cast to unsigned keeps the two's complement bits: -33 gives d0 df, and in the next
    // branch -200 gives d1 ff 38.
    bigEndian(static_cast<std::uint8_t>(value));
  } else if (value >= std::numeric_limits<std::int16_t>::min()) {
    out_.push_back(0xd1);
    bigEndian(static_cast<std::uint16_t>(value));
  } else if (value >= std::numeric_limits<std::int32_t>::min()) {
    out_.push_back(0xd2);
    bigEndian(static_cast<std::uint32_t>(value));
  } else {
    out_.push_back(0xd3);
    bigEndian(static_cast<std::uint64_t>(value));
  }
}

void XpcWriter::floating(double value) {
  out_.push_back(0xcb);
  // The bits are sent unchanged, so the exact value survives; 1.0 becomes cb 3f f0 and six zero
  // bytes.
  bigEndian(std::bit_cast<std::uint64_t>(value));
}

void XpcWriter::string(std::string_view text) {
  // Up to 31 bytes the length shares the type byte: 5 bytes give a5, while 32 need d9 20.
  if (text.size() < 32)
    out_.push_back(static_cast<std::uint8_t>(0xa0 | text.size()));
  else
    sized(0xd9, 0xda, 0xdb, text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

void XpcWriter::binary(std::span<const std::uint8_t> bytes) {
  // Binary data has no short form, so even an empty span takes two bytes, c4 00.
  sized(0xc4, 0xc5, 0xc6, bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void XpcWriter::arrayHeader(std::size_t count) {
  // Arrays have no form with an 8-bit count, so 16 elements go straight to dc 00 10.
  if (count < 16)
    out_.push_back(static_cast<std::uint8_t>(0x90 | count));
  else if (count <= std::numeric_limits<std::uint16_t>::max()) {
    out_.push_back(0xdc);
    bigEndian(static_cast<std::uint16_t>(count));
  } else {
    out_.push_back(0xdd);
    bigEndian(static_cast<std::uint32_t>(count));
  }
}

// The count is of key and value pairs, not of single values: 83 announces three keys and three
// values.
void XpcWriter::mapHeader(std::size_t count) {
  if (count < 16)
    out_.push_back(static_cast<std::uint8_t>(0x80 | count));
  else if (count <= std::numeric_limits<std::uint16_t>::max()) {
    out_.push_back(0xde);
    bigEndian(static_cast<std::uint16_t>(count));
  } else {
    out_.push_back(0xdf);
    bigEndian(static_cast<std::uint32_t>(count));
  }
}

// The frame limit keeps every size within 32 bits.
void XpcWriter::sized(std::uint8_t code8, std::uint8_t code16, std::uint8_t code32,
                      std::size_t size) {
  // Picks the narrowest length field that fits: 300 bytes give code16 followed by 01 2c.
  if (size <= std::numeric_limits<std::uint8_t>::max()) {
    out_.push_back(code8);
    bigEndian(static_cast<std::uint8_t>(size));
  } else if (size <= std::numeric_limits<std::uint16_t>::max()) {
    out_.push_back(code16);
    bigEndian(static_cast<std::uint16_t>(size));
  } else {
    out_.push_back(code32);
    bigEndian(static_cast<std::uint32_t>(size));
  }
}

}  // namespace platform
