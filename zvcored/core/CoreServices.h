#pragma once

#include <memory>
#include <string_view>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/DependencyContainer.h"
#include "base/server/events/EventTransporter.h"
#include "platform/log/Logger.h"

namespace zv {

// The names under which the core daemon's components find the shared instances.
namespace CoreServiceKey {
inline constexpr std::string_view logger = "logger";                          // platform::Logger
inline constexpr std::string_view agentConfiguration = "agentConfiguration";  // AgentConfiguration
inline constexpr std::string_view eventProcessor = "eventProcessor";          // EventProcessor
inline constexpr std::string_view clientItemManager = "clientItemManager";    // ClientItemManager
// CoreClientRequestMaker: a new server client for each exchange.
inline constexpr std::string_view clientRequestMaker = "clientRequestMaker";
inline constexpr std::string_view registrationManager =
    "registrationManager";                                      // RegistrationManager
inline constexpr std::string_view taskManager = "taskManager";  // tasks::TaskManager
// ServiceAccountProvisioning: the local security daemon's service-account request.
inline constexpr std::string_view serviceAccountProvisioning = "serviceAccountProvisioning";
inline constexpr std::string_view logManager = "logManager";  // LogManager
// tasks::CommandFactory: makes the commands that tasks and schedules name.
inline constexpr std::string_view commandFactory = "commandFactory";
// EventTransporter: signs the daemon's own events and spools them for upload.
inline constexpr std::string_view eventTransport = "eventTransport";
}  // namespace CoreServiceKey

// The core daemon's process-wide container with every registration in place; nothing is built
// until first asked for.
DependencyContainer& coreContainer();

}  // namespace zv
