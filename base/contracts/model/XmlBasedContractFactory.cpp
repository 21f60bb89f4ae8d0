/*
 * Takes XML text through parsing, reading the root element's name and finding the type of that
 * name, then hands the document and the resolver to that type's build function. The first step
 * that fails ends the run with its own error. The basic variant shares the first two steps but
 * skips the registry, so it also accepts unregistered names.
 */
#include "base/contracts/model/XmlBasedContractFactory.h"

#include "base/contracts/model/RegisteredContractTypes.h"
#include "base/contracts/xml/LenientXmlParser.h"

namespace zv {

XmlBasedContractFactory::XmlBasedContractFactory(
    std::optional<Types> contractTypes, std::shared_ptr<const ClientItemIdResolver> resolver)
    : resolver_(std::move(resolver)) {
  // A list that is given but empty registers nothing; only an absent one selects the defaults.
  const Types& types = contractTypes ? *contractTypes : registeredXmlBasedContractTypes();
  // The tables hold plain pointers, so the descriptors must outlive the factory. The table sizes
  // can differ, for instance when two types share a name but not a client id.
  for (const auto* type : types) classIdRegistry_[type->clientId] = type;
  for (const auto* type : types) classNameRegistry_[std::string(type->name)] = type;
}

const XmlBasedContractFactory& XmlBasedContractFactory::shared() {
  static const XmlBasedContractFactory factory(std::nullopt,
                                               std::make_shared<NullClientItemIdResolver>());
  return factory;
}

// The map's transparent comparison lets the string view be looked up without building a string.
const ContractType* XmlBasedContractFactory::typeNamed(std::string_view rootElementName) const {
  const auto found = classNameRegistry_.find(rootElementName);
  return found == classNameRegistry_.end() ? nullptr : found->second;
}

const ContractType* XmlBasedContractFactory::typeWithClientId(const Uuid& clientId) const {
  const auto found = classIdRegistry_.find(clientId);
  return found == classIdRegistry_.end() ? nullptr : found->second;
}

std::expected<XmlDocument, XmlBasedContractError> XmlBasedContractFactory::parse(
    std::string_view xml) {
  auto strict = XmlDocument::parse(xml, XmlDocument::BlankText::Drop);
  if (strict) return std::move(*strict);
  auto repaired = LenientXmlParser::parse(xml);
  if (repaired) return std::move(*repaired);
  // The strict parser's error is dropped; what the caller sees comes from the repairing parse.
  switch (repaired.error().failure) {
    case LenientXmlParser::Failure::NoNodes:
      return std::unexpected(XmlBasedContractError::emptyXmlDocument());
    case LenientXmlParser::Failure::NoRootElement:
      return std::unexpected(XmlBasedContractError::missingRootElement());
    case LenientXmlParser::Failure::Unparsable:
      break;
  }
  return std::unexpected(
      XmlBasedContractError::invalidClientItemXml(repaired.error().detail.detail));
}

std::expected<std::string, XmlBasedContractError> XmlBasedContractFactory::rootElementName(
    const XmlDocument& document) {
  const auto root = document.rootElement();
  // A root without a name is reported the same way as no root at all.
  if (!root || root->qualifiedName().empty()) {
    return std::unexpected(XmlBasedContractError::missingRootElement());
  }
  return root->qualifiedName();
}

ContractType::Result XmlBasedContractFactory::makeContract(std::string_view xml) const {
  auto document = parse(xml);
  if (!document) return std::unexpected(document.error());
  auto name = rootElementName(*document);
  if (!name) return std::unexpected(name.error());
  const auto* type = typeNamed(*name);
  if (type == nullptr) {
    return std::unexpected(XmlBasedContractError::unrecognizedContract(std::move(*name)));
  }
  // The document is local to this call, so the contract must copy whatever it needs from it.
  return type->make(*document, *resolver_);
}

std::expected<BasicContract, XmlBasedContractError> XmlBasedContractFactory::makeBasicContract(
    std::string_view xml) const {
  auto document = parse(xml);
  if (!document) return std::unexpected(document.error());
  auto name = rootElementName(*document);
  if (!name) return std::unexpected(name.error());
  return BasicContract::make(*document, *name);
}

}  // namespace zv
