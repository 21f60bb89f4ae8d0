#pragma once

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

// The values a log line is formatted with come from outside (file and account names, server
// answers): a line break or an escape sequence in one would start a line of its own in a log
// file or on a terminal, so anyone who can name a file could forge log lines. Each value is
// printed with its control characters and the Unicode line and paragraph separators escaped
// ("\n", "\t", "\x1b", "\u0085", "\u2028"); the format text itself, line breaks and all, is
// written as it is.
namespace platform {

// Writes `text` with every C0 and C1 control character, DEL, U+2028 and U+2029 escaped.
fmt::appender appendEscapedLogValue(fmt::appender out, std::string_view text);

template <typename T>
struct EscapedLogValue {
  const T& value;
};

// Numbers cannot carry control characters, and types that fmt formats only through a conversion
// (no formatter of their own) are left as they are.
template <typename T>
decltype(auto) escapedLogValue(const T& value) {
  if constexpr ((std::is_arithmetic_v<T> && !std::is_same_v<T, char>) ||
                !fmt::has_formatter<T, fmt::format_context>::value)
    return (value);
  else
    return EscapedLogValue<T>{value};
}

}  // namespace platform

// Formats the value as its own formatter would, with the same specification, then escapes it.
template <typename T>
struct fmt::formatter<platform::EscapedLogValue<T>> : fmt::formatter<T> {
  auto format(const platform::EscapedLogValue<T>& escaped, fmt::format_context& context) {
    fmt::memory_buffer raw;
    fmt::format_context rawContext(fmt::appender(raw), context.args(), context.locale());
    fmt::formatter<T>::format(escaped.value, rawContext);
    return platform::appendEscapedLogValue(context.out(), std::string_view(raw.data(), raw.size()));
  }
};
