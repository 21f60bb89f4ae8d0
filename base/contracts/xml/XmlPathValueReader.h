#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/xml/XmlNode.h"
#include "base/xml/XmlReaderByPath.h"

namespace zv {

struct XmlPathValueError {
  enum class Kind { Missing, Repeated, NoValue, TypeMismatch };
  Kind kind;
  std::string path;   // the local names joined by "/"
  std::string type;   // for TypeMismatch: the type asked for ("Int", "Bool", "UUID")
  std::string value;  // for TypeMismatch: the text that did not convert

  std::string description() const;
  friend bool operator==(const XmlPathValueError&, const XmlPathValueError&) = default;
};

// Typed values read below one element by local-name paths (XmlReaderByPath), for documents read
// with namespace processing, where prefixes play no part. A value is the element's own text; an
// empty text is no value.
class XmlPathValueReader {
 public:
  using Path = XmlReaderByPath::Path;
  template <typename T>
  using Result = std::expected<T, XmlPathValueError>;

  explicit XmlPathValueReader(XmlNode from) : from_(from) {}

  // The one element at the path: missing or repeated are errors.
  Result<XmlNode> element(const Path& path) const;
  Result<std::string> text(const Path& path) const;
  Result<Uuid> uuid(const Path& path) const;

  // None when no element is there; repeated elements and unconvertible values are errors.
  Result<std::optional<std::int64_t>> optionalInteger(const Path& path) const;
  Result<std::optional<bool>> optionalBoolean(const Path& path) const;

  // One value per element at the path, in document order; no element gives the empty list.
  Result<std::vector<Uuid>> uuids(const Path& path) const;

 private:
  Result<std::optional<std::string>> optionalText(const Path& path) const;

  XmlNode from_;
};

}  // namespace zv
