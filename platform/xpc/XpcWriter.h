#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

// Appends MessagePack to a byte buffer, so that a message's values go onto the wire without a
// JSON value in between. What it writes reads back like nlohmann-json's own MessagePack.
class XpcWriter {
 public:
  explicit XpcWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void nil() { out_.push_back(0xc0); }
  void boolean(bool value) { out_.push_back(value ? 0xc3 : 0xc2); }
  void unsignedInteger(std::uint64_t value);
  void integer(std::int64_t value);
  void floating(double value);
  void string(std::string_view text);
  void binary(std::span<const std::uint8_t> bytes);
  void arrayHeader(std::size_t count);
  void mapHeader(std::size_t count);
  // A value that has no writer of its own.
  void json(const nlohmann::json& value) { nlohmann::json::to_msgpack(value, out_); }

  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  void sized(std::uint8_t code8, std::uint8_t code16, std::uint8_t code32, std::size_t size);
  template <typename T>
  void bigEndian(T value) {
    for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
      out_.push_back(static_cast<std::uint8_t>(value >> shift));
  }

  std::vector<std::uint8_t>& out_;
};

}  // namespace platform
