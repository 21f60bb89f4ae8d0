#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/xml/XmlNode.h"

namespace zv {

// The value rules of client item texts, written by the management server.

// A decimal integer: an optional single "+" or "-", then ASCII digits only (no spaces, no radix
// prefix), within the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// A node's text read as a decimal integer; none when it has no text, an empty one or no number.
std::optional<std::int64_t> nodeIntegerValue(const XmlNode& node);

// The platform's lenient Boolean reading of a text: true when, after optional white space, an
// optional sign and any zeros, the text begins with "Y", "y", "T", "t" or a digit 1 to 9.
bool platformBooleanValue(std::string_view text);

// The text in lower case by full Unicode case mapping (one letter may become several).
std::string unicodeLowercase(std::string_view text);

}  // namespace zv
