#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// A property-list value as a plain tree, read from and written to the XML and binary forms.
struct PlistValue {
  using Array = std::vector<PlistValue>;
  using Dictionary = std::map<std::string, PlistValue>;
  using Date = std::chrono::system_clock::time_point;
  using Data = std::vector<std::uint8_t>;
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Date, Data,
                               Array, Dictionary>;

  Variant value;

  PlistValue() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> PlistValue(T&& v) : value(std::forward<T>(v)) {}
  PlistValue(const char* text) : value(std::string(text)) {}
  PlistValue(int number) : value(static_cast<std::int64_t>(number)) {}

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  // The member of a dictionary, or nullptr.
  const PlistValue* find(const std::string& key) const;

  friend bool operator==(const PlistValue&, const PlistValue&) = default;
};

enum class PlistFormat { Xml, Binary };

// Reads either form. Fails with a reason for bytes that are no property list.
std::expected<PlistValue, std::string> parsePropertyList(std::string_view bytes);
// Reads a regular file of at most `maxBytes`, without following a link at its own name and
// without waiting on anything that is not a regular file.
std::expected<PlistValue, std::string> readPropertyListFile(const std::filesystem::path& file,
                                                            std::uintmax_t maxBytes = 16 << 20);
std::string serializePropertyList(const PlistValue& value, PlistFormat format);

}  // namespace platform
