#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/contracts/policies/ParameterValue.h"
#include "base/triggers/Trigger.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlNode.h"

namespace zv {

// A scheduled command: the command item to run, the typed input parameters of the run and the
// triggers that time it. The core daemon's task engine turns the triggers into run times and
// runs the command with the parameters and this item's id as the policy id.
//
// Its name and id are unprefixed elements. The trigger and parameter lists are read by local
// names, so prefixes on them play no part; each parameter value is typed by its "mss:type"
// attribute, matched by that written name whatever namespace "mss" names. A faulty parameter is
// logged and left out; it never fails the contract.
class RemoteScheduledClientCommandContract final
    : public ContractOf<RemoteScheduledClientCommandContract> {
 public:
  using ParameterValues = std::map<std::string, ParameterValue>;

  static constexpr std::string_view kTypeName = "RemoteScheduledClientCommandContract";
  static constexpr std::string_view kClientId = "34CCA521-6559-4F69-8741-1373B44D190E";

  static std::expected<RemoteScheduledClientCommandContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);
  // Every parameter value is stored as a text.
  RemoteScheduledClientCommandContract(const Uuid& itemId, std::string name,
                                       const Uuid& clientCommandId, std::vector<Trigger> triggers,
                                       const std::map<std::string, std::string>& parameterValues);

  // The parameters under the root's "InputParameterValues"; of two with one name, the first.
  static ParameterValues parseInputParameters(const XmlDocument& document);
  // One "ParameterValue" element; none when it is faulty (with a line saying why).
  static std::optional<std::pair<std::string, ParameterValue>> parseOneParameter(
      const XmlNode& parameter);

  const Uuid& clientCommandId() const { return clientCommandId_; }
  const std::vector<Trigger>& triggers() const { return triggers_; }
  const ParameterValues& parameterValues() const { return parameterValues_; }

 private:
  explicit RemoteScheduledClientCommandContract(BaseProperties base)
      : ContractOf(std::move(base)) {}

  Uuid clientCommandId_;
  std::vector<Trigger> triggers_;
  ParameterValues parameterValues_;
};

}  // namespace zv
