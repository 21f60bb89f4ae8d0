#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Runs the process as another account, possibly after asking for its password.
class RunAsUserContract final : public XmlBasedContract, public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "RunAsUserContract";
  static constexpr std::string_view kRootPath = "/RunAsUserContract/";
  static constexpr std::string_view kClientGuid = "{afa820fb-3a90-44cf-91ae-123904aca0ad}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  std::optional<std::string> username;
  bool authenticatePassword = false;
  // Seconds, read as an integer.
  double promptDelay = 0;
};

}  // namespace qel
