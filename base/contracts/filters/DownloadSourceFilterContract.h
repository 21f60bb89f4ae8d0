#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Filter on the host a file was downloaded from, evaluated by the enforcement framework; the host
// is kept in lower case.
class DownloadSourceFilterContract final
    : public ContractOf<DownloadSourceFilterContract, FilterContract> {
 public:
  static constexpr std::string_view kTypeName = "DownloadSourceFilterContract";
  static constexpr std::string_view kClientId = "B91747F3-C969-441A-B044-E6381A487FB5";

  static std::expected<DownloadSourceFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  std::int64_t compareOption() const { return compareOption_; }
  bool existenceCheck() const { return existenceCheck_; }
  const std::string& host() const { return host_; }
  // Matched only by the enforcement framework: always false, with a log line.
  bool filterApplies(const std::filesystem::path& path) const override;

 private:
  explicit DownloadSourceFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::int64_t compareOption_ = 0;
  bool existenceCheck_ = false;
  std::string host_;
};

}  // namespace zv
