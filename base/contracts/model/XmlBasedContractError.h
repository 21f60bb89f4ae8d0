#pragma once

#include <optional>
#include <string>

namespace zv {

// The failures of reading a client item into a contract.
class XmlBasedContractError {
 public:
  enum class Code {
    InvalidClientItemXml,
    InvalidProperty,
    UnrecognizedContract,
    EmptyXmlDocument,
    MissingRootElement,
    // A contract type's own reading failure, passed on with its own description.
    ReadingFailed,
  };

  // `underlying` is the parser's description of what it could not read, when it gave one.
  static XmlBasedContractError invalidClientItemXml(std::optional<std::string> underlying);
  // `name` is the path that was read, as the contract type gave it ("sdcac:ItemId").
  static XmlBasedContractError invalidProperty(std::string name);
  // `name` is the root element's name as written.
  static XmlBasedContractError unrecognizedContract(std::string name);
  static XmlBasedContractError emptyXmlDocument();
  static XmlBasedContractError missingRootElement();
  static XmlBasedContractError readingFailed(std::string description);

  Code code() const { return code_; }
  // The property path, the root element name, the parser's description or the reading
  // failure's description, by code.
  const std::optional<std::string>& detail() const { return detail_; }
  std::string description() const;

  friend bool operator==(const XmlBasedContractError&, const XmlBasedContractError&) = default;

 private:
  XmlBasedContractError(Code code, std::optional<std::string> detail)
      : code_(code), detail_(std::move(detail)) {}

  Code code_;
  std::optional<std::string> detail_;
};

}  // namespace zv
