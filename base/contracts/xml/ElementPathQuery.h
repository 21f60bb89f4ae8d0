#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/xml/XmlDocument.h"
#include "base/xml/XmlError.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Selects elements of client item XML by an absolute path of written names, such as
// "/DigitalCertFilterContract/sdcac:ItemId". The path is a list of child steps, each a name
// with an optional prefix; wildcards, predicates, attributes and "//" are not part of it.
//
// Namespace rule shared by every reader of client item XML that goes by written names:
// - a prefixed step ("sdcac:Name") needs its prefix declared on the root element, and matches
//   elements of that local name in the namespace that the root binds to the prefix, however the
//   element itself spells its prefix; a prefix that the root does not declare makes the path
//   invalid (an error, as an XPath evaluation would give);
// - an unprefixed step ("Priority") matches elements of that local name that are in no
//   namespace or in the default namespace declared on the root element.
// So documents written with or without a default namespace read the same, and which URI the
// server binds to a prefix never matters. Readers that go by local names alone
// (XmlReaderByPath: triggers, scheduled-command parameters, the agent configuration body)
// ignore prefixes and namespaces altogether.
class ElementPathQuery {
 public:
  explicit ElementPathQuery(const XmlDocument& document);

  // The matching elements in document order; an error for a malformed path or an undeclared
  // prefix.
  std::expected<std::vector<XmlNode>, XmlError> select(std::string_view path) const;

 private:
  struct Step {
    std::optional<std::string> namespaceUri;  // none: no namespace or the default one
    std::string localName;
  };
  std::expected<Step, XmlError> parseStep(std::string_view step, std::string_view path) const;
  bool matches(const XmlNode& element, const Step& step) const;

  const XmlDocument* document_;
  std::map<std::string, std::string, std::less<>> prefixes_;
  std::optional<std::string> defaultNamespace_;
};

}  // namespace zv
