#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/ClientItemContract.h"
#include "base/contracts/model/ContractType.h"

namespace zv {

// The two properties every client item XML carries.
struct BaseProperties {
  std::string name;
  Uuid itemId;
};

// A contract built from a client item's XML: an immutable value that owns copies of everything
// it read and keeps no reference to the document.
class XmlBasedContract : public ClientItemContract {
 public:
  const Uuid& itemId() const final { return base_.itemId; }
  const std::string& name() const final { return base_.name; }
  // The registered kind of the contract (for BasicContract, a kind of its own).
  virtual const ContractType& contractType() const = 0;

 protected:
  explicit XmlBasedContract(BaseProperties base) : base_(std::move(base)) {}

 private:
  BaseProperties base_;
};

template <typename T>
const ContractType& contractTypeOf();

// Base of each concrete contract type T, which declares `kTypeName` (its root element name),
// `kClientId` and `static std::expected<T, XmlBasedContractError> make(document, resolver)`.
template <typename Derived, typename Base = XmlBasedContract>
class ContractOf : public Base {
 public:
  static Uuid clientId() { return uuidLiteral(Derived::kClientId); }
  static std::string rootPath() { return "/" + std::string(Derived::kTypeName) + "/"; }
  const ContractType& contractType() const final { return contractTypeOf<Derived>(); }

 protected:
  using Base::Base;
};

template <typename T>
const ContractType& contractTypeOf() {
  static const ContractType type{
      T::kTypeName, T::clientId(),
      [](const XmlDocument& document, const ClientItemIdResolver& resolver) {
        auto made = T::make(document, resolver);
        if (!made) return ContractType::Result(std::unexpected(std::move(made.error())));
        return ContractType::Result(std::make_shared<const T>(std::move(*made)));
      }};
  return type;
}

}  // namespace zv
