/*
 * Converts security identifiers between text and bytes, and reads, extends, shortens, orders and
 * hashes them. The byte form is the only state: parse() builds it part by part, fromData() checks
 * and copies it, and the accessors decode numbers from it at each call. Both keep the size at 8
 * bytes plus 4 for each subauthority counted in byte 1, and the unchecked reads depend on that.
 * The editing methods change a copy and send it back through fromData().
 */
#include "base/security/SecurityIdentifier.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

namespace zv {
namespace {

// One byte of revision, one of subauthority count and six of authority.
constexpr size_t kHeaderBytes = 8;
constexpr int kMaxTextParts = 18;  // "S", revision, authority and 15 subauthorities
// The count is stored in one byte. This limit applies to the byte form; text is held to 15, so a
// longer identifier prints but does not parse back.
constexpr int kMaxSubauthorities = 255;

std::unexpected<SecurityIdentifierError> failure(std::string message) {
  return std::unexpected(SecurityIdentifierError{std::move(message)});
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above both radixes, so the caller's range check also rejects characters that are no
  // digits.
  return 99;
}

// An unsigned number of at most 64 bits: "0X" and hexadecimal digits, or decimal digits, in
// either case after one optional "+". The text is already upper case.
std::optional<std::uint64_t> parseNumber(std::string_view part) {
  unsigned radix = 10;
  if (part.starts_with("0X")) {
    radix = 16;
    part.remove_prefix(2);
  }
  // The sign is looked for after the prefix: "0X+1F" gives 31, while "+0X1F" fails at the X.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    const unsigned digit = static_cast<unsigned>(digitValue(c));
    if (digit >= radix) return std::nullopt;
    // Both steps are checked: 18446744073709551615 still fits, and one more overflows in the
    // addition.
    if (__builtin_mul_overflow(value, radix, &value) ||
        __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::vector<std::string> splitParts(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == '-') {
      // Empty parts are dropped, so "S--1-5" splits like "S-1-5". The clear() is needed because a
      // moved-from string has no specified contents.
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

}  // namespace

SecurityIdentifier::Result SecurityIdentifier::parse(std::string_view text) {
  // Two characters is the size of the SDDL aliases, such as "BA", so they get a message of their
  // own before the general check.
  if (text.size() == 2) return failure("Account alias not supported");
  const auto parts = splitParts(text);
  if (parts.size() < 3 || parts.size() > kMaxTextParts || parts[0] != "S") {
    return failure("Invalid SDDL form");
  }
  // Compared as text, so "01" and "0x1" are refused too.
  if (parts[1] != "1") return failure("Only SIDs with revision 1 are supported");

  // "S-1-5-32-544" has five parts and so a count of 2.
  std::vector<std::uint8_t> bytes{1, static_cast<std::uint8_t>(parts.size() - 3)};
  const auto authority = parseNumber(parts[2]);
  if (!authority) return failure("Invalid SDDL form");
  // The authority goes in highest byte first: 5 becomes 0, 0, 0, 0, 0, 5.
  for (int shift = 40; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(*authority >> shift));
  }
  for (size_t i = 3; i < parts.size(); ++i) {
    const auto value = parseNumber(parts[i]);
    if (!value || *value > UINT32_MAX) return failure("Invalid SDDL form");
    // Subauthorities go in lowest byte first: 544 is 0x220 and becomes 0x20, 0x02, 0, 0.
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<std::uint8_t>(*value >> shift));
    }
  }
  return SecurityIdentifier(std::move(bytes));
}

SecurityIdentifier::Result SecurityIdentifier::fromData(std::span<const std::uint8_t> data) {
  // Empty data reports revision 0. A lone revision byte passes this check and then fails the size
  // check with 1 found and 8 expected.
  const int revision = data.empty() ? 0 : data[0];
  if (revision != 1) {
    return failure(fmt::format("Data has unsupported revision (found {}, expected 1)", revision));
  }
  const size_t count = data.size() < 2 ? 0 : data[1];
  const size_t needed = kHeaderBytes + 4 * count;
  if (data.size() < needed) {
    return failure(fmt::format("Data too small (found {}, expected {})", data.size(), needed));
  }
  // Cutting the surplus keeps equality and hashing, which look at all bytes, independent of what
  // followed the identifier.
  return SecurityIdentifier(std::vector<std::uint8_t>(data.begin(), data.begin() + needed));
}

const SecurityIdentifier& SecurityIdentifier::null() {
  static const SecurityIdentifier value(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0});
  return value;
}

const SecurityIdentifier& SecurityIdentifier::administrators() {
  // The literal is valid input for parse(), so the result can be dereferenced without a check.
  static const SecurityIdentifier value = *parse("S-1-5-32-544");
  return value;
}

std::string SecurityIdentifier::stringValue() const {
  // Numbers are printed in decimal, so "s-1-0x5" comes back as "S-1-5".
  std::string text = fmt::format("S-1-{}", authority());
  for (int i = 0; i < subauthorityCount(); ++i) text += fmt::format("-{}", subauthorityAt(i));
  return text;
}

std::uint64_t SecurityIdentifier::authority() const {
  std::uint64_t value = 0;
  for (size_t i = 2; i < kHeaderBytes; ++i) value = value << 8 | contents_[i];
  return value;
}

// Does not check the index; callers keep it below subauthorityCount(). The casts come before the
// shifts so that a high top byte is not shifted into the sign of an int.
std::uint32_t SecurityIdentifier::subauthorityAt(int index) const {
  const size_t offset = kHeaderBytes + 4 * static_cast<size_t>(index);
  return static_cast<std::uint32_t>(contents_[offset]) |
         static_cast<std::uint32_t>(contents_[offset + 1]) << 8 |
         static_cast<std::uint32_t>(contents_[offset + 2]) << 16 |
         static_cast<std::uint32_t>(contents_[offset + 3]) << 24;
}

std::expected<std::uint32_t, SecurityIdentifierError> SecurityIdentifier::subauthority(
    int index) const {
  if (index < 0 || index >= subauthorityCount()) {
    return failure(fmt::format("Subauthority index {} is out of range (the identifier has {})",
                               index, subauthorityCount()));
  }
  return subauthorityAt(index);
}

// The result is 64 bits wide because the authority, used when there is no subauthority, has 48.
std::uint64_t SecurityIdentifier::relativeIdentifier() const {
  if (subauthorityCount() == 0) return authority();
  return subauthorityAt(subauthorityCount() - 1);
}

SecurityIdentifier::Result SecurityIdentifier::appending(std::uint32_t relativeIdentifier) const {
  // One more would wrap the count byte to 0.
  if (subauthorityCount() >= kMaxSubauthorities) {
    return failure("Cannot append to an identifier that already has 255 subauthorities");
  }
  std::vector<std::uint8_t> bytes = contents_;
  // Without the new count, fromData() would drop the four added bytes as surplus.
  bytes[1] = static_cast<std::uint8_t>(bytes[1] + 1);
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<std::uint8_t>(relativeIdentifier >> shift));
  }
  return fromData(bytes);
}

SecurityIdentifier::Result SecurityIdentifier::deletingRelativeIdentifier() const {
  if (subauthorityCount() == 0) {
    return failure("The identifier has no relative identifier to delete");
  }
  std::vector<std::uint8_t> bytes(contents_.begin(), contents_.end() - 4);
  // The count must drop along with the four bytes, or fromData() would find the data too small.
  bytes[1] = static_cast<std::uint8_t>(bytes[1] - 1);
  return fromData(bytes);
}

std::strong_ordering operator<=>(const SecurityIdentifier& a, const SecurityIdentifier& b) {
  if (auto order = a.authority() <=> b.authority(); order != 0) return order;
  // The count outranks the values: S-1-5-32-544 sorts before S-1-5-21-1-2, although 32 is greater
  // than 21.
  if (auto order = a.subauthorityCount() <=> b.subauthorityCount(); order != 0) return order;
  for (int i = 0; i < a.subauthorityCount(); ++i) {
    if (auto order = a.subauthorityAt(i) <=> b.subauthorityAt(i); order != 0) return order;
  }
  return std::strong_ordering::equal;
}

}  // namespace zv

size_t std::hash<zv::SecurityIdentifier>::operator()(
    const zv::SecurityIdentifier& sid) const noexcept {
  // Hashes the same bytes that equality compares, so equal identifiers get equal hashes.
  return std::hash<std::string_view>()(std::string_view(
      reinterpret_cast<const char*>(sid.contents().data()), sid.contents().size()));
}
