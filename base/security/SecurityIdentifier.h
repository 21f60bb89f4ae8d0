#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct SecurityIdentifierError {
  std::string message;
  std::string description() const { return "Could not initialize SecurityIdentifier: " + message; }
  friend bool operator==(const SecurityIdentifierError&, const SecurityIdentifierError&) = default;
};

// A Windows-style security identifier (revision 1), as the management server names users,
// groups and machines: bytes of revision, subauthority count, a 48-bit big-endian authority
// and 32-bit little-endian subauthorities; text "S-1-<authority>-<sub>-...".
class SecurityIdentifier {
 public:
  using Result = std::expected<SecurityIdentifier, SecurityIdentifierError>;

  // The text form, either case; empty parts are skipped, numbers may be "0x" hexadecimal and
  // carry one "+"; at most 15 subauthorities.
  static Result parse(std::string_view text);
  // The byte form; bytes beyond those the count asks for are dropped.
  static Result fromData(std::span<const std::uint8_t> data);

  static const SecurityIdentifier& null();            // S-1-0
  static const SecurityIdentifier& administrators();  // S-1-5-32-544

  const std::vector<std::uint8_t>& contents() const { return contents_; }
  std::string stringValue() const;
  std::string description() const { return stringValue(); }

  std::uint64_t authority() const;
  int subauthorityCount() const { return contents_[1]; }
  std::expected<std::uint32_t, SecurityIdentifierError> subauthority(int index) const;
  // The last subauthority, or the authority when there is none.
  std::uint64_t relativeIdentifier() const;

  Result appending(std::uint32_t relativeIdentifier) const;
  Result deletingRelativeIdentifier() const;

  friend bool operator==(const SecurityIdentifier&, const SecurityIdentifier&) = default;
  // Authority first, then the number of subauthorities, then the subauthorities in turn.
  friend std::strong_ordering operator<=>(const SecurityIdentifier& a, const SecurityIdentifier& b);

 private:
  explicit SecurityIdentifier(std::vector<std::uint8_t> contents)
      : contents_(std::move(contents)) {}
  std::uint32_t subauthorityAt(int index) const;

  std::vector<std::uint8_t> contents_;
};

}  // namespace zv

template <>
struct std::hash<zv::SecurityIdentifier> {
  size_t operator()(const zv::SecurityIdentifier& sid) const noexcept;
};
