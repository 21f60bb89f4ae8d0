#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Action: move the program's file into a quarantine folder, `filePath`, or into the quarantine
// path of the configuration policy when `useDefaultPath` is set.
class QuarantineFileContract final : public ContractOf<QuarantineFileContract> {
 public:
  static constexpr std::string_view kTypeName = "QuarantineFileContract";
  static constexpr std::string_view kClientId = "34F7F80B-8618-4166-98B8-735BF5E1DB57";

  static std::expected<QuarantineFileContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::string& filePath() const { return filePath_; }
  bool useDefaultPath() const { return useDefaultPath_; }

 private:
  explicit QuarantineFileContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string filePath_;
  bool useDefaultPath_ = false;
};

}  // namespace zv
