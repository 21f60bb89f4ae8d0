#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Filter on a file's owner, evaluated by the enforcement framework.
class FileOwnerUnixFilterContract final
    : public ContractOf<FileOwnerUnixFilterContract, FilterContract> {
 public:
  static constexpr std::string_view kTypeName = "FileOwnerUnixFilterContract";
  static constexpr std::string_view kClientId = "6430A1EC-6EC1-4357-8FBB-61BF15E8E191";

  static std::expected<FileOwnerUnixFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  bool isNegativeMatch() const { return isNegativeMatch_; }
  // Matched only by the enforcement framework: always false, with a log line.
  bool filterApplies(const std::filesystem::path& path) const override;

 private:
  explicit FileOwnerUnixFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  bool isNegativeMatch_ = false;
};

}  // namespace zv
