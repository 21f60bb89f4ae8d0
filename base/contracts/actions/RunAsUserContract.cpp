/*
 * Reads the user name, password switch and prompt delay of a run-as action from one XML document.
 */
#include "base/contracts/actions/RunAsUserContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<RunAsUserContract, XmlBasedContractError> RunAsUserContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  RunAsUserContract contract(std::move(*base));
  contract.username_ = reader.textOrEmpty("Username");
  contract.authenticatePassword_ = reader.booleanValue("AuthenticatePassword");
  // The conversion comes after the integer parse, so it keeps no fraction: "3" gives 3.0, but
  // "2.5" gives 0.0.
  contract.promptDelaySeconds_ = static_cast<double>(reader.integerValue("PromptDelaySeconds"));
  return contract;
}

}  // namespace zv
