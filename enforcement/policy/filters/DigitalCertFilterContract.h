#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the executable's signing certificate has the subject name (lower-cased, present only
// when its element is) or one of the SHA-1 thumbprints in Base64. The element name is spelled
// "DigitalCertThumprints".
class DigitalCertFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "DigitalCertFilterContract";
  static constexpr std::string_view kRootPath = "/DigitalCertFilterContract/";
  static constexpr std::string_view kClientGuid = "{52374164-8307-4348-A121-8155D89C9A0D}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;

  std::vector<std::string> DigitalCertThumprints;
  std::optional<std::string> SubjectName;
};

}  // namespace qel
