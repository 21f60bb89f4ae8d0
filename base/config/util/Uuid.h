#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// A 128-bit GUID. Written as canonical 8-4-4-4-12 text in upper case; read in either case.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // The canonical hyphenated form, either letter case, nothing else around it.
  static std::optional<Uuid> parse(std::string_view text);
  // Like parse, after stripping every leading and trailing "{" and "}".
  static std::optional<Uuid> fromGuidString(std::string_view text);
  // A random (version 4) GUID.
  static Uuid random();
  static constexpr Uuid zero() { return Uuid(); }

  const Bytes& bytes() const { return bytes_; }
  bool isZero() const;

  std::string uuidString() const;       // "0123ABCD-..." (36 characters)
  std::string guidString() const;       // "{0123ABCD-...}" (38 characters)
  std::string lowercaseString() const;  // "0123abcd-..."

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// A GUID literal checked at first use; for the fixed GUIDs of the system's catalogues.
Uuid uuidLiteral(std::string_view text);

}  // namespace zv

template <>
struct std::hash<zv::Uuid> {
  size_t operator()(const zv::Uuid& uuid) const noexcept;
};
