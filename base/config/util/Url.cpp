/*
 * Wraps libcurl's URL parser in a value type that stores just the normalised text. The component
 * accessors parse that text again into a short-lived handle, and the appending functions edit such
 * a handle and read a new URL back, so the original object stays unchanged. Handles are released
 * by CurlUrl, and the strings libcurl allocates by get. percentDecode and fileUrl work on plain
 * text without libcurl.
 */
#include "base/config/util/Url.h"

#include <curl/curl.h>
#include <strings.h>

namespace zv {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

CurlUrl parsed(const std::string& text) {
  CurlUrl handle(curl_url());
  // With no flags set, libcurl guesses no scheme, so text without one is refused.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return nullptr;
  return handle;
}

std::optional<std::string> get(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK) return std::nullopt;
  // The string belongs to the caller of curl_url_get, so it is copied before curl_free releases
  // it.
  std::string text(value);
  curl_free(value);
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Url> Url::parse(const std::string& text) {
  auto handle = parsed(text);
  if (!handle) return std::nullopt;
  // Stores the URL as libcurl writes it back, so operator== compares normalised forms and not the
  // spelling passed in.
  auto normalised = get(handle.get(), CURLUPART_URL);
  if (!normalised) return std::nullopt;
  return Url(*normalised);
}

std::optional<std::string> Url::part(int which, unsigned flags) const {
  auto handle = parsed(text_);
  if (!handle) return std::nullopt;
  return get(handle.get(), static_cast<CURLUPart>(which), flags);
}

std::string Url::scheme() const { return part(CURLUPART_SCHEME).value_or(""); }
std::string Url::host() const { return part(CURLUPART_HOST).value_or(""); }

std::optional<int> Url::port() const {
  auto text = part(CURLUPART_PORT);
  if (!text) return std::nullopt;
  // The conversion cannot throw on this text, because libcurl accepts only a numeric port of at
  // most 65535.
  return std::stoi(*text);
}

std::optional<int> Url::effectivePort() const {
  auto text = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!text) return std::nullopt;
  return std::stoi(*text);
}

// Comparing effective ports makes an https URL without a port equal to one that spells out 443.
bool Url::sameOrigin(const Url& other) const {
  return strcasecmp(scheme().c_str(), other.scheme().c_str()) == 0 &&
         strcasecmp(host().c_str(), other.host().c_str()) == 0 &&
         effectivePort() == other.effectivePort();
}

std::string Url::path() const { return part(CURLUPART_PATH).value_or("/"); }

std::string Url::lastPathComponent() const {
  // The path is split while still encoded, so a %2F inside a segment does not divide it. For
  // "/a/b%20c//" the trailing slashes go first, "b%20c" follows the last remaining one, and "b c"
  // is returned.
  std::string path = this->path();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return percentDecode(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::optional<Url> Url::appending(const std::vector<QueryItem>& items) const {
  auto handle = parsed(text_);
  if (!handle) return std::nullopt;
  for (const auto& [name, value] : items) {
    const std::string item = name + "=" + value;
    // libcurl adds the "&" where needed and leaves the first "=" of the item unencoded as the
    // separator: the query "a=1" with the item q, "x=y" becomes "a=1&q=x%3Dy".
    if (curl_url_set(handle.get(), CURLUPART_QUERY, item.c_str(),
                     CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK)
      return std::nullopt;
  }
  auto text = get(handle.get(), CURLUPART_URL);
  if (!text) return std::nullopt;
  return Url(*text);
}

std::optional<Url> Url::appendingPathComponent(const std::string& component) const {
  auto handle = parsed(text_);
  if (!handle) return std::nullopt;
  std::string path = get(handle.get(), CURLUPART_PATH).value_or("/");
  if (path.empty() || path.back() != '/') path += "/";
  // The component is not encoded here, nor is libcurl asked to do so, so callers pass it already
  // percent-encoded.
  path += component;
  if (curl_url_set(handle.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto text = get(handle.get(), CURLUPART_URL);
  if (!text) return std::nullopt;
  return Url(*text);
}

std::string percentDecode(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "100%" and "%4" come out unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        result.push_back(static_cast<char>(high << 4 | low));
        // Moves past the escape so that its result is not decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    result.push_back(text[i]);
  }
  return result;
}

std::string fileUrl(std::string_view absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  url.reserve(url.size() + absolutePath.size());
  for (const char c : absolutePath) {
    // Shifting a negative char would give an index outside kHex; as an unsigned byte, 0xC3 splits
    // into 12 and 3 and is written "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') ||
                      std::string_view("-._~/").find(c) != std::string_view::npos;
    if (kept) {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0x0F];
    }
  }
  return url;
}

}  // namespace zv
