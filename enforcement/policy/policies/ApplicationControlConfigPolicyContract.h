#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// The configuration policy: path exclusions for the evaluator and the quarantine folder. It
// shares its client GUID with the application-control policy and is told apart by the row's
// subtype, so it is not in the registry: the current configuration builds it directly. The
// self-elevation and one-time approval values are read and kept, but nothing consults them.
class ApplicationControlConfigPolicyContract final : public XmlBasedContract {
 public:
  static constexpr std::string_view kTypeName = "ApplicationControlConfigPolicyContract";
  static constexpr std::string_view kRootPath = "/ApplicationControlConfigPolicyContract/";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  // The lower value wins when several are enabled.
  std::int64_t Priority = 0;
  std::optional<std::string> QuarantinePath;
  bool SelfElevationEnabled = false;
  std::optional<std::string> SelfElevationMenuText;
  std::vector<std::string> userElevationIncludePaths;
  // Minutes.
  std::int64_t jitOneTimeApprovalDuration = 0;
  std::vector<std::string> pathExclusions;
};

}  // namespace qel
