#pragma once

#include <string>

#include "base/config/util/Uuid.h"

namespace zv::tasks {

// Why no command could be made from a client item.
class CommandFactoryError {
 public:
  enum class Code {
    missingClientItem,        // no item with the id is stored or served
    clientItemMissingXML,     // the item has no XML
    invalidClientItemXML,     // the XML is not well formed
    missingElement,           // <ItemId> is missing or empty
    invalidElement,           // <ItemId> holds no GUID
    unrecognizedCommand,      // no command is registered under the GUID
    cannotResolveClientItem,  // there is no client item store to ask
    emptyXMLDocument,
    missingRootElement,
  };

  static CommandFactoryError missingClientItem(const Uuid& id) {
    return {Code::missingClientItem, id.uuidString(), {}};
  }
  static CommandFactoryError clientItemMissingXML(const Uuid& id) {
    return {Code::clientItemMissingXML, id.uuidString(), {}};
  }
  static CommandFactoryError invalidClientItemXML(std::string underlyingError) {
    return {Code::invalidClientItemXML, {}, std::move(underlyingError)};
  }
  static CommandFactoryError missingElement(std::string name) {
    return {Code::missingElement, std::move(name), {}};
  }
  static CommandFactoryError invalidElement(std::string name, std::string reason) {
    return {Code::invalidElement, std::move(name), std::move(reason)};
  }
  static CommandFactoryError unrecognizedCommand(const Uuid& itemId) {
    return {Code::unrecognizedCommand, itemId.uuidString(), {}};
  }
  static CommandFactoryError cannotResolveClientItem() {
    return {Code::cannotResolveClientItem, {}, {}};
  }
  static CommandFactoryError emptyXMLDocument() { return {Code::emptyXMLDocument, {}, {}}; }
  static CommandFactoryError missingRootElement() { return {Code::missingRootElement, {}, {}}; }

  Code code() const { return code_; }
  std::string description() const;

  friend bool operator==(const CommandFactoryError&, const CommandFactoryError&) = default;

 private:
  CommandFactoryError(Code code, std::string subject, std::string detail)
      : code_(code), subject_(std::move(subject)), detail_(std::move(detail)) {}

  Code code_;
  std::string subject_;  // the GUID or element named
  std::string detail_;   // the reason, or the underlying error's description
};

}  // namespace zv::tasks
