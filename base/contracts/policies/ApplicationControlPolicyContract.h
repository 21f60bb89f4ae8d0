/*
 * Declares the policy as plain values that make() reads from a document and const accessors hand
 * out. References to actions and filters stay ids, so whoever applies the policy has to find the
 * items behind them. An invalid id or name prevents the contract from being created.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// An application-control policy as the daemon family reads it: its actions and filters by id
// (never followed here), its priority and its processing flags.
class ApplicationControlPolicyContract final : public ContractOf<ApplicationControlPolicyContract> {
 public:
  static constexpr std::string_view kTypeName = "ApplicationControlPolicyContract";
  static constexpr std::string_view kClientId = "D1AC38E2-3758-4AA0-A886-F306A8E0A993";

  // The resolver goes unused, so building a policy succeeds even when an item it refers to does
  // not exist.
  static std::expected<ApplicationControlPolicyContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  // The lists are returned by reference and live as long as the contract; copy one to keep it
  // longer.
  const std::vector<Uuid>& applicationActionIds() const { return applicationActionIds_; }
  // False covers both an explicit false and an element that is missing or holds other text; the
  // same goes for the other flags.
  bool appliesToAllProcesses() const { return appliesToAllProcesses_; }
  const std::vector<Uuid>& childApplicationActionIds() const { return childApplicationActionIds_; }
  bool endsProcessing() const { return endsProcessing_; }
  bool endsProcessingChild() const { return endsProcessingChild_; }
  const std::vector<Uuid>& mandatoryFilterIds() const { return mandatoryFilterIds_; }
  const std::vector<Uuid>& negativeFilterIds() const { return negativeFilterIds_; }
  const std::vector<Uuid>& positiveFilterIds() const { return positiveFilterIds_; }
  // Reads 0 when the element is missing or is not a strict decimal number.
  std::int64_t priority() const { return priority_; }
  bool sendActionEvent() const { return sendActionEvent_; }
  bool stage2Processing() const { return stage2Processing_; }

 private:
  // Takes only the base properties; make() then sets the remaining members directly, and no public
  // method changes them later.
  explicit ApplicationControlPolicyContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::vector<Uuid> applicationActionIds_;
  bool appliesToAllProcesses_ = false;
  std::vector<Uuid> childApplicationActionIds_;
  bool endsProcessing_ = false;
  bool endsProcessingChild_ = false;
  std::vector<Uuid> mandatoryFilterIds_;
  std::vector<Uuid> negativeFilterIds_;
  std::vector<Uuid> positiveFilterIds_;
  std::int64_t priority_ = 0;
  bool sendActionEvent_ = false;
  bool stage2Processing_ = false;
};

}  // namespace zv
