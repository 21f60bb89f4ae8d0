/*
 * Decodes one MessagePack value from a byte span into a JSON value by recursive descent. A cursor
 * reads a lead byte, picks the form from it and calls itself for the contents of lists and maps,
 * moving one shared position forward. Before a container is filled, its depth, then its count
 * against the bytes left, then its values against the allowance are checked. The first failure is
 * kept as the error text, and each level above it returns false.
 */
#include "platform/xpc/MessagePackReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

using json = nlohmann::json;

// Values are asked for in batches, so the allowance is not asked once per value; small ones, so
// a small message does not ask for much more than it needs.
constexpr std::size_t kAllowanceBatch = 256;

// Holds the bytes as a view and the allowance by reference, so both must outlive it. A failed read
// does not rewind the position and may leave the output partly filled, so no further value should
// be read after one.
class MessagePackCursor {
 public:
  MessagePackCursor(std::span<const std::uint8_t> bytes, std::size_t maximumDepth,
                    const MessagePackAllowance& allowance)
      : bytes_(bytes), maximumDepth_(maximumDepth), allowance_(allowance) {}

  // Makes room for `count` more values before they are made.
  bool admit(std::size_t count) {
    if (!allowance_ || count <= allowed_) {
      if (allowance_) allowed_ -= count;
      return true;
    }
    // Asks for the shortfall or a whole batch, whichever is larger, and keeps the surplus. From
    // nothing, admit(1) asks for 256 and leaves 255; admit(300) then falls 45 short, asks for 256
    // and leaves 211.
    const std::size_t asked = std::max(count - allowed_, kAllowanceBatch);
    if (!allowance_(asked)) {
      if (error_.empty()) error_ = kMessagePackValuesRefused;
      return false;
    }
    // The difference may wrap when count exceeds what was asked, but unsigned arithmetic is
    // modular, so the sum is still right.
    allowed_ += asked - count;
    return true;
  }

  // A table, one kind of value a line.
  // clang-format off
  bool value(json& out, std::size_t depth) {
    std::uint8_t kind;
    if (!take(kind)) return false;
    // Up to 0x7f the byte is the number itself; from 0xe0 it is a small negative in two's
    // complement, so 0xff gives -1. With both ends gone, the upper bounds below are enough to
    // split the rest.
    if (kind <= 0x7f) return out = json(json::number_unsigned_t{kind}), true;
    if (kind >= 0xe0) return out = json(json::number_integer_t{static_cast<std::int8_t>(kind)}), true;
    // The low bits carry the count or length: 0x93 is a list of three, 0xa5 a string of five
    // bytes.
    if (kind <= 0x8f) return map(out, kind & 0x0f, depth);
    if (kind <= 0x9f) return array(out, kind & 0x0f, depth);
    if (kind <= 0xbf) return string(out, kind & 0x1f);
    switch (kind) {
      case 0xc0: return out = nullptr, true;
      case 0xc2: return out = false, true;
      case 0xc3: return out = true, true;
      case 0xc4: return sized<std::uint8_t>([&](std::size_t n) { return binary(out, n, {}); });
      case 0xc5: return sized<std::uint16_t>([&](std::size_t n) { return binary(out, n, {}); });
      case 0xc6: return sized<std::uint32_t>([&](std::size_t n) { return binary(out, n, {}); });
      case 0xc7: return sized<std::uint8_t>([&](std::size_t n) { return extension(out, n); });
      case 0xc8: return sized<std::uint16_t>([&](std::size_t n) { return extension(out, n); });
      case 0xc9: return sized<std::uint32_t>([&](std::size_t n) { return extension(out, n); });
      case 0xca: return floating<float, std::uint32_t>(out);
      case 0xcb: return floating<double, std::uint64_t>(out);
      case 0xcc: return unsignedNumber<std::uint8_t>(out);
      case 0xcd: return unsignedNumber<std::uint16_t>(out);
      case 0xce: return unsignedNumber<std::uint32_t>(out);
      case 0xcf: return unsignedNumber<std::uint64_t>(out);
      case 0xd0: return signedNumber<std::uint8_t>(out);
      case 0xd1: return signedNumber<std::uint16_t>(out);
      case 0xd2: return signedNumber<std::uint32_t>(out);
      case 0xd3: return signedNumber<std::uint64_t>(out);
      case 0xd4: return extension(out, 1);
      case 0xd5: return extension(out, 2);
      case 0xd6: return extension(out, 4);
      case 0xd7: return extension(out, 8);
      case 0xd8: return extension(out, 16);
      case 0xd9: return sized<std::uint8_t>([&](std::size_t n) { return string(out, n); });
      case 0xda: return sized<std::uint16_t>([&](std::size_t n) { return string(out, n); });
      case 0xdb: return sized<std::uint32_t>([&](std::size_t n) { return string(out, n); });
      case 0xdc: return sized<std::uint16_t>([&](std::size_t n) { return array(out, n, depth); });
      case 0xdd: return sized<std::uint32_t>([&](std::size_t n) { return array(out, n, depth); });
      case 0xde: return sized<std::uint16_t>([&](std::size_t n) { return map(out, n, depth); });
      case 0xdf: return sized<std::uint32_t>([&](std::size_t n) { return map(out, n, depth); });
      // Only 0xc1 gets here. The reported position is one past it, because take has already moved
      // on.
      default: return fail(fmt::format("no value starts with byte 0x{:02x}", kind));
    }
  }
  // clang-format on

  bool atEnd() const { return position_ == bytes_.size(); }
  const std::string& error() const { return error_; }
  // Keeps the first message, so the innermost cause survives while the callers unwind.
  bool fail(std::string why) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", why, position_);
    return false;
  }

 private:
  template <typename Number>
  bool take(Number& number) {
    // The position never passes the end, so the subtraction cannot wrap.
    if (bytes_.size() - position_ < sizeof(Number)) return fail("the value ends early");
    std::memcpy(&number, bytes_.data() + position_, sizeof(Number));
    if constexpr (sizeof(Number) > 1) number = std::byteswap(number);  // big-endian on the wire
    position_ += sizeof(Number);
    return true;
  }

  template <typename Length, typename Then>
  bool sized(Then then) {
    Length length;
    return take(length) && then(static_cast<std::size_t>(length));
  }

  // A count or length the remaining bytes cannot hold is refused before anything is reserved.
  bool fits(std::size_t length) {
    return length <= bytes_.size() - position_ || fail("the value ends early");
  }

  bool string(json& out, std::size_t length) {
    if (!fits(length)) return false;
    out = json::string_t(reinterpret_cast<const char*>(bytes_.data() + position_), length);
    position_ += length;
    return true;
  }

  bool binary(json& out, std::size_t length, std::optional<std::int8_t> subtype) {
    if (!fits(length)) return false;
    const auto* begin = bytes_.data() + position_;
    std::vector<std::uint8_t> value(begin, begin + length);
    // A negative subtype is stored by its byte pattern: -1 becomes 255.
    out = subtype ? json::binary(std::move(value), static_cast<std::uint8_t>(*subtype))
                  : json::binary(std::move(value));
    position_ += length;
    return true;
  }

  bool extension(json& out, std::size_t length) {
    std::uint8_t subtype;
    // The length does not count the subtype byte, so it is checked against the bytes left after
    // that byte is taken.
    return take(subtype) && binary(out, length, static_cast<std::int8_t>(subtype));
  }

  template <typename Number>
  bool unsignedNumber(json& out) {
    Number number;
    if (!take(number)) return false;
    out = json(json::number_unsigned_t{number});
    return true;
  }

  template <typename Bits>
  bool signedNumber(json& out) {
    Bits bits;
    if (!take(bits)) return false;
    // Made signed at its own width before widening: the byte 0xfe becomes -2, where widening it
    // first would give 254.
    out = json(json::number_integer_t{static_cast<std::make_signed_t<Bits>>(bits)});
    return true;
  }

  template <typename Floating, typename Bits>
  bool floating(json& out) {
    Bits bits;
    if (!take(bits)) return false;
    // The bytes are swapped as an integer and only then viewed as a floating number, since
    // std::byteswap takes integers only.
    out = json(json::number_float_t{std::bit_cast<Floating>(bits)});
    return true;
  }

  // Said without a position: the limit is the reader's, not a fault at one byte.
  bool deeper(std::size_t depth) {
    // Depth is the number of containers around this one. With a maximum of 2, a list within a list
    // passes and a third level is refused; plain values are not checked.
    if (depth < maximumDepth_) return true;
    if (error_.empty()) error_ = fmt::format("values nested deeper than {} levels", maximumDepth_);
    return false;
  }

  // The order matters: a five-byte message that claims four billion elements fails in fits, before
  // the allowance is asked or memory reserved.
  bool array(json& out, std::size_t count, std::size_t depth) {
    // Every element takes a byte at least.
    if (!deeper(depth) || !fits(count) || !admit(count)) return false;
    out = json::array();
    auto& elements = out.get_ref<json::array_t&>();
    elements.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      if (!value(elements.emplace_back(), depth + 1)) return false;
    return true;
  }

  bool map(json& out, std::size_t count, std::size_t depth) {
    // Each entry is two values, a key and what it maps to, and both are admitted here. The count
    // is already bounded by the bytes left, so doubling it cannot overflow.
    if (!deeper(depth) || !fits(count) || !admit(2 * count)) return false;
    out = json::object();
    for (std::size_t i = 0; i < count; ++i) {
      json key;
      if (!value(key, depth + 1)) return false;
      if (!key.is_string()) return fail("a map key that is not a string");
      // A repeated key finds its earlier entry, which is then overwritten, so the last one wins.
      if (!value(out[key.get_ref<const json::string_t&>()], depth + 1)) return false;
    }
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t maximumDepth_;
  const MessagePackAllowance& allowance_;
  std::size_t allowed_ = 0;  // values the allowance granted that are not made yet
  std::size_t position_ = 0;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> readMessagePack(std::span<const std::uint8_t> bytes,
                                                           std::size_t maximumDepth,
                                                           const MessagePackAllowance& allowance) {
  MessagePackCursor cursor(bytes, maximumDepth, allowance);
  json result;
  // Containers admit their contents but not themselves, so the outermost value is admitted here.
  if (!cursor.admit(1) || !cursor.value(result, 0)) return std::unexpected(cursor.error());
  if (!cursor.atEnd()) {
    cursor.fail("bytes after the value");
    return std::unexpected(cursor.error());
  }
  return result;
}

}  // namespace platform
