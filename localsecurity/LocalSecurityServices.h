#pragma once

#include <string_view>

#include "base/config/util/DependencyContainer.h"

namespace zv::localsecurity {

// The names under which the daemon's parts find its shared instances.
namespace LocalSecurityServiceKey {
// AgentConfiguration: the process-wide configuration.
inline constexpr std::string_view agentConfiguration = "agentConfiguration";
// EventTransporter: signs events with the agent certificate and spools them; made at its first
// use, or the process ends (status 1) when the certificate set cannot sign.
inline constexpr std::string_view eventTransport = "eventTransport";
// LocalAccountManager: the one gateway to local accounts; made at its first use, or the process
// ends (status 1) when it cannot be.
inline constexpr std::string_view localAccountManager = "localAccountManager";
// ServiceAccount: the hidden service account; whether it may be used is decided anew in every
// process.
inline constexpr std::string_view serviceAccount = "serviceAccount";
// ClientPasswordStore: client passwords kept by the core daemon.
inline constexpr std::string_view clientPasswordStore = "clientPasswordStore";
// AccountChangeJournal: the account changes the server has not been told of yet, in the agent
// directory.
inline constexpr std::string_view accountChangeJournal = "accountChangeJournal";
}  // namespace LocalSecurityServiceKey

void registerLocalSecurityServices(DependencyContainer& container);

// The daemon's process-wide container with every registration in place; nothing is built until
// first asked for.
DependencyContainer& localSecurityContainer();

}  // namespace zv::localsecurity
