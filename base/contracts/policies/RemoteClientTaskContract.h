/*
 * Declares a contract type that adds no fields to its base: make reads a document and returns
 * either the finished object or the reader's error.
 */
#pragma once

#include <expected>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// A remote client task: only its name and id are read here.
class RemoteClientTaskContract final : public ContractOf<RemoteClientTaskContract> {
 public:
  static constexpr std::string_view kTypeName = "RemoteClientTaskContract";
  static constexpr std::string_view kClientId = "31d79731-d20e-41e8-ad5f-55320a8bad58";

  static std::expected<RemoteClientTaskContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

 private:
  // Private, so code outside the class has to come through make and its error check.
  explicit RemoteClientTaskContract(BaseProperties base) : ContractOf(std::move(base)) {}
};

}  // namespace zv
