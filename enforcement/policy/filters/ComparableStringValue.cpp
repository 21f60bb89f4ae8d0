#include "enforcement/policy/filters/ComparableStringValue.h"

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {

ComparableStringValue ComparableStringValue::read(const ContractXmlReader& xml,
                                                  std::string_view path) {
  const auto nodes = xml.getNodes(path);
  const auto parts =
      nodes && !nodes->empty() ? zv::childNodes(nodes->front()) : std::vector<zv::XmlNode>();
  if (parts.size() != 2) {
    logMessage(kLogTrace, stdout, "Did not find comparablestringvalue for {}", path);
    return {};
  }
  ComparableStringValue value{zv::nodeText(parts[0]), zv::nodeText(parts[1])};
  logMessage(kLogTrace, stdout, "Found comparablestringvalue for {}, with type {} and value {}",
             path, value.CompareBy.value_or(""), value.Value.value_or(""));
  return value;
}

}  // namespace qel
