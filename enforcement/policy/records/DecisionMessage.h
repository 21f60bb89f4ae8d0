#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qel {

// One evaluation request and, on the way back, its answer: a fixed 6176-byte record in the
// machine's byte order with natural alignment, copied byte for byte wherever it goes. Every
// instance starts zero-filled, so every byte after a text's terminating NUL is zero.
struct DecisionMessage {
  static constexpr std::int32_t kTypeEvaluate = 11;
  static constexpr std::int32_t kTypeShutdown = 10;

  std::int32_t type = 0;  // the request kind, or the answer (20, 21, 22) written by a reader
  std::uint32_t padding = 0;
  std::uint64_t vnodeId = 0;  // st_dev (as 32 bits) << 32 | st_ino
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  char path[1024] = {};
  char arguments[4096] = {};  // the launch's arguments joined by "\n"
  char procName[1024] = {};

  // The texts, each up to its NUL or the end of its field (a field without one is read whole,
  // never past it).
  std::string_view pathText() const { return field(path, sizeof path); }
  std::string_view argumentsText() const { return field(arguments, sizeof arguments); }
  std::string_view procNameText() const { return field(procName, sizeof procName); }

 private:
  static std::string_view field(const char* bytes, std::size_t size);
};

static_assert(std::is_standard_layout_v<DecisionMessage>);
static_assert(std::is_trivially_copyable_v<DecisionMessage>);
static_assert(sizeof(DecisionMessage) == 6176);
static_assert(offsetof(DecisionMessage, vnodeId) == 8);
static_assert(offsetof(DecisionMessage, type) == 0);
static_assert(offsetof(DecisionMessage, euid) == 16);
static_assert(offsetof(DecisionMessage, egid) == 20);
static_assert(offsetof(DecisionMessage, pid) == 24);
static_assert(offsetof(DecisionMessage, ppid) == 28);
static_assert(offsetof(DecisionMessage, path) == 32);
static_assert(offsetof(DecisionMessage, arguments) == 1056);
static_assert(offsetof(DecisionMessage, procName) == 5152);

// Copies a text with its terminating NUL into a field of `size` bytes; true ("truncated") when
// it does not fit, and then the field holds its first size - 1 bytes.
bool populateBufferFromString(std::string_view text, char* buffer, std::size_t size);

}  // namespace qel
