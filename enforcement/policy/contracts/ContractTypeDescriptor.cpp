/*
 * Builds a contract object from an item's XML. instanceFromXmlString drives the work: it creates
 * the instance, parses the text, lets the type read its properties and then load the items it
 * references, with the virtual methods as the points where a type differs. Unusable XML or
 * properties are noted on the scope as damage, an unresolved reference only gives no contract, and
 * a database failure travels up as an error.
 */
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"

#include "base/contracts/xml/LenientXmlParser.h"
#include "enforcement/policy/contracts/TypeLoader.h"

namespace qel {
namespace {

// The strict parse first; the repairing parse stands in for the platform parser's tidy mode.
std::expected<zv::XmlDocument, std::optional<std::string>> parse(std::string_view xml) {
  auto strict = zv::XmlDocument::parse(xml, zv::XmlDocument::BlankText::Drop);
  if (strict) return std::move(*strict);
  auto repaired = zv::LenientXmlParser::parse(xml);
  if (repaired) return std::move(*repaired);
  if (repaired.error().failure == zv::LenientXmlParser::Failure::Unparsable)
    return std::unexpected(repaired.error().detail.description());
  // Other failures carry no description, so the caller logs its general line instead.
  return std::unexpected(std::nullopt);
}

}  // namespace

std::optional<std::string> ContractTypeDescriptor::getRootPath() const {
  XmlBasedContract::log().error("Root path should be overriden by class {}", typeName());
  return std::nullopt;
}

// The reader keeps a pointer to the document, so the document must outlive it.
ContractXmlReader ContractTypeDescriptor::reader(const zv::XmlDocument& document) const {
  return ContractXmlReader(document, getRootPath());
}

bool ContractTypeDescriptor::readBaseProperties(const ContractXmlReader& xml,
                                                XmlBasedContract& instance,
                                                std::string_view namePath,
                                                std::string_view itemIdPath) const {
  // A missing Name is accepted, but a missing ItemId fails the read. An ItemId element that is
  // present but empty reads as "" and passes.
  instance.Name = xml.stringValue(namePath);
  auto itemId = xml.stringValue(itemIdPath);
  if (!itemId) {
    XmlBasedContract::log().error("ItemId is nil, new {} is invalid", typeName());
    return false;
  }
  instance.ItemId = std::move(*itemId);
  return true;
}

bool ContractTypeDescriptor::setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                                                     XmlBasedContract& instance) const {
  return readBaseProperties(xml, instance, "sdcac:Name", "sdcac:ItemId");
}

ReferenceLoad ContractTypeDescriptor::loadAdditionalClientItems(const ReferenceScope&,
                                                                XmlBasedContract&) const {
  return true;
}

ReferenceLoad ContractTypeDescriptor::loadReferences(const ReferenceScope& scope,
                                                     std::initializer_list<ReferenceList> lists) {
  bool complete = true;
  for (const auto& list : lists) {
    auto loaded = TypeLoader::sharedInstance().loadAllItemsFromArray(list.ids, scope);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    list.contracts = loaded->value_or(ContractList());
    // An incomplete list does not stop the loop: two contracts for three ids make the result
    // false, yet the later lists are still loaded. A database error does stop it, leaving the
    // later lists untouched.
    complete = complete && list.contracts.size() == list.ids.size();
  }
  return complete;
}

ContractBuild ContractTypeDescriptor::instanceFromXmlString(std::string_view xml,
                                                            const ReferenceScope& scope) const {
  auto instance = newInstance();
  if (xml.empty()) {
    XmlBasedContract::log().error("Client item XML string is invalid.");
    scope.noteDamaged();
    return nullptr;
  }
  auto document = parse(xml);
  if (!document) {
    if (document.error())
      XmlBasedContract::log().error("Unable to parse client item xml document, {}",
                                    *document.error());
    else
      XmlBasedContract::log().error("Client item XML document is invalid.");
    scope.noteDamaged();
    return nullptr;
  }
  // This must come before the references are loaded, because that step receives only the scope and
  // the instance, not the XML.
  if (!setPropertiesFromXmlDoc(reader(*document), *instance)) {
    XmlBasedContract::log().error("Unable to set client item properties from xml.");
    scope.noteDamaged();
    return nullptr;
  }
  auto loaded = loadAdditionalClientItems(scope, *instance);
  // Returned without noting damage, since a failed database read says nothing about this item.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    XmlBasedContract::log().error("Unable to resolve client items referenced by {} ({})",
                                  instance->Name.value_or("(null)"), instance->ItemId);
    return nullptr;
  }
  return instance;
}

}  // namespace qel
