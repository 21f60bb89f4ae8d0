#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Action: hold a command line for an administrator's approval. `approvalTypeId` is kept as the
// server wrote it, GUID or not.
class CommandLineApprovalContract final : public ContractOf<CommandLineApprovalContract> {
 public:
  static constexpr std::string_view kTypeName = "CommandLineApprovalContract";
  static constexpr std::string_view kClientId = "6d2dbc16-ae77-4b9d-acbd-89c0dd0390c3";

  static std::expected<CommandLineApprovalContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::string& approvalTypeId() const { return approvalTypeId_; }
  const std::string& message() const { return message_; }

 private:
  explicit CommandLineApprovalContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string approvalTypeId_;
  std::string message_;
};

}  // namespace zv
