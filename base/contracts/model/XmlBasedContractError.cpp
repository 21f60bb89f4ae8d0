/*
 * Creates the errors of contract reading and turns them into messages. Each named constructor
 * pairs a code with the detail that its message needs, and the description is put together only
 * when asked for. Equality compares code and detail, so two errors of the same kind with different
 * details differ.
 */
#include "base/contracts/model/XmlBasedContractError.h"

namespace zv {

XmlBasedContractError XmlBasedContractError::invalidClientItemXml(
    std::optional<std::string> underlying) {
  // An empty parser text is treated as none; otherwise the message would end in empty parentheses,
  // and the error would not equal one made without a detail.
  if (underlying && underlying->empty()) underlying.reset();
  return {Code::InvalidClientItemXml, std::move(underlying)};
}

XmlBasedContractError XmlBasedContractError::invalidProperty(std::string name) {
  return {Code::InvalidProperty, std::move(name)};
}

XmlBasedContractError XmlBasedContractError::unrecognizedContract(std::string name) {
  return {Code::UnrecognizedContract, std::move(name)};
}

XmlBasedContractError XmlBasedContractError::emptyXmlDocument() {
  return {Code::EmptyXmlDocument, std::nullopt};
}

XmlBasedContractError XmlBasedContractError::missingRootElement() {
  return {Code::MissingRootElement, std::nullopt};
}

XmlBasedContractError XmlBasedContractError::readingFailed(std::string description) {
  return {Code::ReadingFailed, std::move(description)};
}

std::string XmlBasedContractError::description() const {
  const std::string detail = detail_.value_or("");
  switch (code_) {
    case Code::InvalidClientItemXml:
      if (detail_) return "The client item XML string could not be parsed (" + detail + ").";
      return "The client item XML string could not be parsed.";
    case Code::InvalidProperty:
      return "The property " + detail +
             " is missing from the XML document or has an invalid value.";
    case Code::UnrecognizedContract:
      return "The contract type " + detail + " is unrecognized.";
    case Code::EmptyXmlDocument:
      return "The client item XML document is invalid (no child nodes).";
    case Code::MissingRootElement:
      return "The client item XML document's root element is missing.";
    case Code::ReadingFailed:
      // The contract type's own text is the whole message, with nothing added around it.
      return detail;
  }
  // Reached only if the code is outside the enumeration.
  return "Unknown contract error.";
}

}  // namespace zv
