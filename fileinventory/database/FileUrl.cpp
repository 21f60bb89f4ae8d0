#include "fileinventory/database/FileUrl.h"

#include <string_view>

namespace zv::fileinventory {
namespace {

constexpr std::string_view kScheme = "file://";

// "%" itself is not kept, so a literal one becomes "%25" and decoding stays unambiguous.
bool keptAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string fileUrlText(std::string_view path, bool isDirectory) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(kScheme);
  text.reserve(kScheme.size() + path.size() + 1);
  for (const char c : path) {
    // With a signed char, 0xFF would shift to a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (keptAsIs(byte)) {
      text += c;
    } else {
      text += '%';
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    }
  }
  if (isDirectory && !text.ends_with('/')) text += '/';
  return text;
}

std::optional<std::string> filePathOfUrl(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  if (!url.starts_with('/')) return std::nullopt;
  std::string path;
  path.reserve(url.size());
  for (std::size_t at = 0; at < url.size(); ++at) {
    if (url[at] != '%') {
      path += url[at];
      continue;
    }
    // Both digits must exist: in "/a%2" at is 2 and the size 4, so decoding stops before url[4] is
    // read.
    if (at + 2 >= url.size()) return std::nullopt;
    const int high = hexValue(url[at + 1]), low = hexValue(url[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    at += 2;
  }
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

}  // namespace zv::fileinventory
