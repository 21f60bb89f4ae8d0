#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/BasicContract.h"
#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/ContractType.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Turns a client item's XML text into the contract of the type that its root element names.
// Its registry and resolver never change after construction, so one factory serves concurrent
// callers.
class XmlBasedContractFactory {
 public:
  using Types = std::vector<const ContractType*>;

  // Without a list, every registered contract type. A later type with the same name or client
  // id replaces an earlier one.
  XmlBasedContractFactory(std::optional<Types> contractTypes,
                          std::shared_ptr<const ClientItemIdResolver> resolver);

  // The process-wide factory of every registered type, with a resolver that resolves nothing.
  static const XmlBasedContractFactory& shared();

  const ClientItemIdResolver& resolver() const { return *resolver_; }
  const ContractType* typeNamed(std::string_view rootElementName) const;
  const ContractType* typeWithClientId(const Uuid& clientId) const;
  size_t registeredNameCount() const { return classNameRegistry_.size(); }
  size_t registeredClientIdCount() const { return classIdRegistry_.size(); }

  // The contract of the registered type whose name equals the root element's name as written
  // (prefix included, case-sensitive); the type's own failure is passed on unchanged.
  ContractType::Result makeContract(std::string_view xml) const;
  // The name and id of any item, registered type or not.
  std::expected<BasicContract, XmlBasedContractError> makeBasicContract(std::string_view xml) const;

 private:
  // A strict parse first; text it refuses gets a second, repairing parse.
  static std::expected<XmlDocument, XmlBasedContractError> parse(std::string_view xml);
  static std::expected<std::string, XmlBasedContractError> rootElementName(
      const XmlDocument& document);

  std::unordered_map<Uuid, const ContractType*> classIdRegistry_;
  std::map<std::string, const ContractType*, std::less<>> classNameRegistry_;
  std::shared_ptr<const ClientItemIdResolver> resolver_;
};

}  // namespace zv
