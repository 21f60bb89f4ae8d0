/*
 * Pairs the shared base properties with one right name, which make() sets and which has no public
 * setter.
 */
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Action: an authorization right that the policy grants.
class AuthorizationDBRightContract final : public ContractOf<AuthorizationDBRightContract> {
 public:
  static constexpr std::string_view kTypeName = "AuthorizationDBRightContract";
  static constexpr std::string_view kClientId = "1a4c15d8-3480-432c-9aec-2cc26137af95";

  static std::expected<AuthorizationDBRightContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  // The reference points into this contract, so it must not outlive it; copy the string to keep it
  // longer.
  const std::string& right() const { return right_; }

 private:
  explicit AuthorizationDBRightContract(BaseProperties base) : ContractOf(std::move(base)) {}

  // Stays empty when the document names no right, because make() does not treat that as an error.
  std::string right_;
};

}  // namespace zv
