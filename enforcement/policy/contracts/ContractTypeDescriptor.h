#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/config/database/DatabaseError.h"
#include "base/xml/XmlDocument.h"
#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractXmlReader.h"
#include "enforcement/policy/contracts/ReferenceScope.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

using ContractPtr = std::shared_ptr<const XmlBasedContract>;
using ContractList = std::vector<ContractPtr>;
// A contract, or none when the item cannot be built (each reason has its line in the log); an
// error when the database its references come from could not be read, which is no verdict on
// the item.
using ContractBuild = std::expected<ContractPtr, zv::DatabaseError>;
// Whether every reference loaded; an error when the database could not be read.
using ReferenceLoad = std::expected<bool, zv::DatabaseError>;

// What one contract type knows of itself: its root path, how it reads its properties and how
// it loads the items it references. The value readers it hands out prefix its own root path,
// so a type reads its elements wherever a reader is used for it.
class ContractTypeDescriptor {
 public:
  virtual ~ContractTypeDescriptor() = default;

  virtual std::string_view typeName() const = 0;
  // The base has none (logged); every concrete type has a constant.
  virtual std::optional<std::string> getRootPath() const;
  // The base reads Name at "sdcac:Name" and ItemId at "sdcac:ItemId" and succeeds exactly
  // when there is an ItemId. Types read their own properties first and then call it.
  virtual bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                                       XmlBasedContract& instance) const;
  // The base loads nothing and succeeds.
  virtual ReferenceLoad loadAdditionalClientItems(const ReferenceScope& scope,
                                                  XmlBasedContract& instance) const;

  ContractXmlReader reader(const zv::XmlDocument& document) const;

  // Parses the item's XML (strictly, blank text dropped; text the strict parser refuses gets
  // the repairing parse, which keeps its no-DTD, no-entity, no-network rules), reads the
  // properties and loads the references within the scope.
  ContractBuild instanceFromXmlString(std::string_view xml, const ReferenceScope& scope) const;

  // One list of referenced ids and the contracts loaded for it.
  struct ReferenceList {
    const std::vector<std::string>& ids;
    ContractList& contracts;
  };
  // Loads every list, each in database order; true when each loaded as many contracts as it
  // lists ids.
  static ReferenceLoad loadReferences(const ReferenceScope& scope,
                                      std::initializer_list<ReferenceList> lists);

 protected:
  virtual std::shared_ptr<XmlBasedContract> newInstance() const = 0;
  static void setBuiltFilter(XmlBasedContract& instance, const IFilterContract* filter) {
    instance.filter_.filter = filter;
  }

  // Name and ItemId at the given paths; false, with the line of a missing ItemId, without one.
  bool readBaseProperties(const ContractXmlReader& xml, XmlBasedContract& instance,
                          std::string_view namePath, std::string_view itemIdPath) const;
};

// The descriptor of contract type T, which declares kTypeName and kRootPath.
template <typename T>
class ContractTypeOf : public ContractTypeDescriptor {
 public:
  std::string_view typeName() const override { return T::kTypeName; }
  std::optional<std::string> getRootPath() const override { return std::string(T::kRootPath); }

 protected:
  std::shared_ptr<XmlBasedContract> newInstance() const override {
    auto instance = std::make_shared<T>();
    if constexpr (std::is_base_of_v<IFilterContract, T>) setBuiltFilter(*instance, instance.get());
    return instance;
  }
  static T& as(XmlBasedContract& instance) { return static_cast<T&>(instance); }
};

// The descriptor of a type whose XML carries Name and ItemId without the "sdcac" prefix.
template <typename T>
class UnprefixedContractTypeOf : public ContractTypeOf<T> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    return this->readBaseProperties(xml, instance, "Name", "ItemId");
  }
};

// A contract of type T (which declares `static const ContractTypeDescriptor& type()`) built
// from its XML.
template <typename T>
std::expected<std::shared_ptr<const T>, zv::DatabaseError> buildContract(
    std::string_view xml, const ReferenceScope& scope) {
  auto built = T::type().instanceFromXmlString(xml, scope);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::static_pointer_cast<const T>(std::move(*built));
}

}  // namespace qel
