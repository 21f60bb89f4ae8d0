#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/config/settings/RawConfig.h"
#include "base/server/catalogues/ClientItemType.h"
#include "base/server/records/ClientItemSummary.h"
#include "selfservice/core/screens/command/Completion.h"
#include "selfservice/core/text/StyledText.h"

namespace wrenfield {

// The five kinds whose lists the "Client Items:" row counts; lists under a policy kind repeat
// policies counted here already.
const std::vector<zv::ClientItemType>& countedClientItemTypes();

// The number of client items the general screen shows: the lengths of the lists under the five
// counted kinds; an absent kind counts nothing. `Summaries` is any map from `ClientItemType` to
// a list of summaries.
template <typename Summaries>
std::size_t clientItemCount(const Summaries& summaries) {
  std::size_t count = 0;
  for (const auto& type : countedClientItemTypes()) {
    const auto found = summaries.find(type);
    if (found != summaries.end()) count += found->second.size();
  }
  return count;
}

// Green "Is Registered" exactly when a configuration has been loaded and it has a platform id.
bool isRegistered(const std::optional<zv::RawConfig>& configuration);

// The output of "Register" for the daemon's reply.
StyledText registerOutcome(Reply reply);

inline constexpr double kGeneralScreenWidth = 600.0;
inline constexpr std::string_view kRegisteredCaption = "Is Registered";

// The screen's sections and row labels, top to bottom.
namespace general_texts {
inline constexpr std::string_view kAgentInformation = "Agent Information";
inline constexpr std::string_view kVersion = "Version:";
inline constexpr std::string_view kComputerName = "Computer Name:";
inline constexpr std::string_view kAgentId = "Agent ID:";
inline constexpr std::string_view kServerInformation = "Server Information";
inline constexpr std::string_view kServerUrl = "Server URL:";
inline constexpr std::string_view kRegister = "Register";
inline constexpr std::string_view kRegistering = "Registering...";
inline constexpr std::string_view kEdit = "Edit...";
inline constexpr std::string_view kPolicies = "Policies";
inline constexpr std::string_view kApplicablePolicies = "Applicable Policies:";
inline constexpr std::string_view kClientItems = "Client Items:";
inline constexpr std::string_view kPoliciesLastUpdated = "Policies Last Updated:";
}  // namespace general_texts

}  // namespace wrenfield
