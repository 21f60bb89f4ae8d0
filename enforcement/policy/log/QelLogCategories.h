/*
 * Names the log subsystems and categories in one place and builds loggers from them. A category
 * does not carry its subsystem: the caller chooses it by calling qelLogger or qelCommonLogger.
 * Each call returns a new logger by value, so a caller that logs often can keep its own.
 */
#pragma once

#include <string>
#include <string_view>

#include "platform/log/Logger.h"

namespace qel {

// The enforcement family logs under its own subsystem, one category per component; loading of
// the configuration and of the contracts goes to the common subsystem.
inline constexpr std::string_view kLogSubsystem = "com.velmora.qel";
// A filter on the exact name of the first subsystem does not select these lines, although the two
// share a prefix.
inline constexpr std::string_view kCommonLogSubsystem = "com.velmora.qel.common";

namespace LogCategory {
inline constexpr std::string_view approvalResponse = "approvalresponse";
inline constexpr std::string_view approvalsWebClient = "approvalswebclient";
inline constexpr std::string_view authConfig = "authconfig";
inline constexpr std::string_view authd = "authd";
inline constexpr std::string_view configurator = "configurator";
inline constexpr std::string_view contract = "contract";
inline constexpr std::string_view traceContract = "tracecontract";
// Not named after its text, since "default" is a C++ keyword. LogMessage.cpp spells out this text
// and the subsystem itself, so a change here must be made there too.
inline constexpr std::string_view defaultCategory = "default";
inline constexpr std::string_view eventController = "eventcontroller";
inline constexpr std::string_view eventRequest = "eventrequest";
inline constexpr std::string_view execController = "execcontroller";
inline constexpr std::string_view jitManager = "jitmanager";
inline constexpr std::string_view mountManager = "mountmanager";
inline constexpr std::string_view notificationQueue = "notificationqueue";
inline constexpr std::string_view policyEvaluator = "policyevaluator";
inline constexpr std::string_view services = "services";
inline constexpr std::string_view xpcConnection = "xpcconnection";
// Of the common subsystem.
inline constexpr std::string_view clientItem = "clientitem";
// These belong with qelCommonLogger; passed to qelLogger they compile just as well but land in the
// other subsystem.
inline constexpr std::string_view currentConfig = "currentconfig";
inline constexpr std::string_view typeLoader = "typeloader";
}  // namespace LogCategory

// The views are copied into strings, so the category need only live until the call returns.
inline platform::Logger qelLogger(std::string_view category) {
  return platform::Logger(std::string(kLogSubsystem), std::string(category));
}

inline platform::Logger qelCommonLogger(std::string_view category) {
  return platform::Logger(std::string(kCommonLogSubsystem), std::string(category));
}

}  // namespace qel
