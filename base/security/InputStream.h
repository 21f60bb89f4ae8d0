#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace zv {

// A source of bytes read from front to back once, such as an open file or the concatenated
// files of a folder.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Fills at most the whole buffer; 0 means the end was reached.
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace zv
