#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv {

// An absolute URL, parsed and rebuilt by libcurl's URL parser.
class Url {
 public:
  using QueryItem = std::pair<std::string, std::string>;

  static std::optional<Url> parse(const std::string& text);

  const std::string& string() const { return text_; }
  std::string scheme() const;
  std::string host() const;
  std::optional<int> port() const;
  // The port a connection goes to: the one written, else the scheme's own (443 for https).
  std::optional<int> effectivePort() const;
  // Same scheme, host (in any letter case) and port, written or implied: the unit of trust.
  bool sameOrigin(const Url& other) const;
  // The path as written (percent-encoded); "/" when the URL has none.
  std::string path() const;
  // The last non-empty segment of the path, percent-decoded; empty for "/".
  std::string lastPathComponent() const;

  // The URL with the existing query items followed by the given ones.
  std::optional<Url> appending(const std::vector<QueryItem>& items) const;
  std::optional<Url> appending(const QueryItem& item) const { return appending(std::vector{item}); }
  // The URL with "/component" added to its path (a separator is added only when needed).
  std::optional<Url> appendingPathComponent(const std::string& component) const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> part(int which, unsigned flags = 0) const;

  std::string text_;
};

// Percent-decoding of a URL component; invalid escapes are kept as they are.
std::string percentDecode(const std::string& text);

// The file URL of an absolute path as the core daemon reads it back: every byte but ASCII
// letters, digits, "-", ".", "_", "~" and "/" is percent-encoded ("file:///var/tmp/a%20b"), so
// any name, UTF-8 or not, survives the trip.
std::string fileUrl(std::string_view absolutePath);

}  // namespace zv
