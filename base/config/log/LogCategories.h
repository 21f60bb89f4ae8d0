/*
 * Supplies the names under which the base library logs, and one function that turns a category
 * into a logger of the common subsystem. A component picks its constant here and passes it to
 * commonLogger, so the subsystem string is written in one place.
 */
#pragma once

#include <string_view>

#include "platform/log/Logger.h"

namespace zv {

// Every line of the base library goes to one subsystem, whatever process runs it, with one
// category per component, so that its lines can be told apart from the program's own.
inline constexpr std::string_view kCommonLogSubsystem = "com.velmora.zv.common";

namespace LogCategory {
// Each value is its constant's name in lower case with nothing between the words:
// machOHeaderFilter becomes "machoheaderfilter". Keep to that for a new category, so that a log
// filter can be worked out from the constant.
inline constexpr std::string_view agentConfiguration = "agentconfiguration";
inline constexpr std::string_view agentIdentifier = "agentidentifier";
inline constexpr std::string_view systemConfig = "systemconfig";
inline constexpr std::string_view odRecord = "odrecord";
inline constexpr std::string_view xpcService = "xpcservice";
inline constexpr std::string_view daemon = "daemon";
inline constexpr std::string_view common = "common";
inline constexpr std::string_view fileHandle = "filehandle";
inline constexpr std::string_view appleArchiver = "applearchiver";
inline constexpr std::string_view securityUtilities = "securityutilities";
inline constexpr std::string_view hashing = "hashing";
inline constexpr std::string_view machHeader = "machheader";
inline constexpr std::string_view xmlBasedContract = "xmlbasedcontract";
inline constexpr std::string_view contractInfo = "contractinfo";
inline constexpr std::string_view filterContract = "filtercontract";
inline constexpr std::string_view machOHeaderFilter = "machoheaderfilter";
inline constexpr std::string_view randomizePasswordParameters = "randomizepasswordparameters";
inline constexpr std::string_view parameterValues = "parametervalues";
inline constexpr std::string_view resourceDiscovery = "resourcediscovery";
inline constexpr std::string_view agentClientRequest = "agentclientrequest";
inline constexpr std::string_view clientRequest = "clientrequest";
inline constexpr std::string_view events = "events";
inline constexpr std::string_view eventSigner = "eventsigner";
inline constexpr std::string_view eventTransport = "eventtransport";
inline constexpr std::string_view xmlSecTool = "xmlsectool";
inline constexpr std::string_view onceTriggerResolver = "oncetriggerresolver";
inline constexpr std::string_view triggerResolver = "triggerresolver";
inline constexpr std::string_view xmlBasedTrigger = "xmlbasedtrigger";
inline constexpr std::string_view dateComponents = "datecomponents";
}  // namespace LogCategory

// A logger of the base library's subsystem.
inline platform::Logger commonLogger(std::string_view category) {
  // Both views are copied into strings for the logger, and a new Logger is built on each call. A
  // component that logs often can keep the result in a function-local static, as
  // agentConfigurationLogger() does in AgentConfiguration.cpp.
  return platform::Logger(std::string(kCommonLogSubsystem), std::string(category));
}

}  // namespace zv
