#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Filter on a program's signing certificate, evaluated by the enforcement framework. The subject
// name is kept in lower case; thumbprints exactly as written.
class DigitalCertFilterContract final
    : public ContractOf<DigitalCertFilterContract, FilterContract> {
 public:
  static constexpr std::string_view kTypeName = "DigitalCertFilterContract";
  static constexpr std::string_view kClientId = "52374164-8307-4348-A121-8155D89C9A0D";

  static std::expected<DigitalCertFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::vector<std::string>& digitalCertThumbprints() const { return digitalCertThumbprints_; }
  const std::string& subjectName() const { return subjectName_; }
  // Matched only by the enforcement framework: always false, with a log line.
  bool filterApplies(const std::filesystem::path& path) const override;

 private:
  explicit DigitalCertFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::vector<std::string> digitalCertThumbprints_;
  std::string subjectName_;
};

}  // namespace zv
