#pragma once

#include <string>
#include <string_view>

// Every fixed name and path the agent's processes agree on. Paths are logical system paths;
// readers resolve them through platform::SystemRoot.
namespace zv::Constants {

namespace Directory {
inline constexpr std::string_view defaultAgentDirectoryPath =
    "/Library/Application Support/Velmora/Agent";
// The folder whose programs the core daemon reports as installed agents: the agent's install
// folder, where each program has its information property list beside it.
const std::string& installedAgentsPath();
// The enforcement service's bundle: a folder in the install folder holding the program "qeld"
// and its information property list.
const std::string& systemExtensionPath();
}  // namespace Directory

namespace File {
inline constexpr std::string_view qelConfig =
    "/Library/Application Support/Velmora/Agent/qel-config.plist";
inline constexpr std::string_view agentConfig =
    "/Library/Application Support/Velmora/Agent/agentconfig.json";
inline constexpr std::string_view agentConfiguration =
    "/Library/Application Support/Velmora/Agent/agentconfiguration.json";
// The install code of the configuration, beside it and readable by root only: the
// configuration file itself is readable by every user.
inline constexpr std::string_view installCode =
    "/Library/Application Support/Velmora/Agent/installcode";
// The XML signing tool, a program of the agent directory.
inline constexpr std::string_view xmlSecTool =
    "/Library/Application Support/Velmora/Agent/zvxmlsectool";
inline constexpr std::string_view eventsDatabase =
    "/Library/Application Support/Velmora/Agent/Events/QEEvents11.db";
// Always in the default agent directory, whatever agent directory the configuration names.
inline constexpr std::string_view jitDatabase =
    "/Library/Application Support/Velmora/Agent/JIT/jit.db";
}  // namespace File

namespace ZVCore {
inline constexpr std::string_view name = "com.velmora.zvcore";
inline constexpr std::string_view machServiceName = "com.velmora.zvcore";
inline constexpr std::string_view daemonName = "com.velmora.zvcored";
inline constexpr std::string_view shortName = "zvcore";
inline constexpr std::string_view shortDaemonName = "zvcored";
inline constexpr std::string_view bundleID = "com.velmora.zv.core";
// The maker's code-signing team identifier: the identity that callers of the agent's services
// must carry, and the first part of the enforcement service's name.
inline constexpr std::string_view subject = "QV7K2M9XLA";
const std::string& launchdPlist();
}  // namespace ZVCore

namespace ZVFileInventory {
inline constexpr std::string_view name = "com.velmora.zvfileinventory";
inline constexpr std::string_view machServiceName = "com.velmora.zvfileinventory";
const std::string& daemonName();
inline constexpr std::string_view shortName = "zvfileinventory";
inline constexpr std::string_view shortDaemonName = "zvfileinventoryd";
const std::string& launchdPlist();
}  // namespace ZVFileInventory

namespace ZVLocalSecurity {
inline constexpr std::string_view name = "com.velmora.zvlocalsecurity";
inline constexpr std::string_view machServiceName = "com.velmora.zvlocalsecurity";
const std::string& daemonName();
inline constexpr std::string_view shortName = "zvlocalsecurity";
inline constexpr std::string_view shortDaemonName = "zvlocalsecurityd";
inline constexpr std::string_view bundleID = "com.velmora.zv.localsecurity";
const std::string& launchdPlist();
}  // namespace ZVLocalSecurity

namespace ZVEventProcessor {
inline constexpr std::string_view name = "com.velmora.zveventprocessor";
inline constexpr std::string_view machServiceName = "com.velmora.zveventprocessor";
inline constexpr std::string_view daemonName = "com.velmora.zveventprocessord";
const std::string& launchdPlist();
}  // namespace ZVEventProcessor

namespace ZVWrenfield {
inline constexpr std::string_view bundleID = "com.velmora.zv.Wrenfield";
}

namespace ZVAgentCtl {
inline constexpr std::string_view commandName = "zvagentctl";
inline constexpr std::string_view bundleID = "com.velmora.zv.agentctl";
}  // namespace ZVAgentCtl

namespace ZVApp {
inline constexpr std::string_view path = "/Applications/Trelvan.app";
// The user application's program in the install folder.
inline constexpr std::string_view programName = "Trelvan";
}  // namespace ZVApp

namespace ZVQELDaemon {
inline constexpr std::string_view name = "com.quarvent.qeld";
inline constexpr std::string_view bundleId = "com.quarvent.qeld";
inline constexpr std::string_view programName = "qeld";
const std::string& systemExtensionName();
// The enforcement service's control interface: the team identifier, then ".com.quarvent.qeld.xpc".
const std::string& machServiceName();
}  // namespace ZVQELDaemon

}  // namespace zv::Constants
