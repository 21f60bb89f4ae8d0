/*
 * Builds the names and paths that are put together from other constants. Each one is a
 * function-local static, made at its first call, so a value can use another, as
 * systemExtensionPath() does, without depending on the order in which source files are
 * initialised. The returned references stay valid after the call.
 */
#include "base/config/names/Constants.h"

#include "platform/root/SystemRoot.h"

namespace zv::Constants {
namespace {
// The file takes the daemon's name, not the service's: "com.velmora.zvcored" gives
// "/Library/LaunchDaemons/com.velmora.zvcored.plist".
std::string launchdPlistOf(std::string_view daemonName) {
  return "/Library/LaunchDaemons/" + std::string(daemonName) + ".plist";
}
}  // namespace

const std::string& Directory::installedAgentsPath() {
  static const std::string value(platform::SystemRoot::kInstallFolder);
  return value;
}

const std::string& Directory::systemExtensionPath() {
  static const std::string value =
      installedAgentsPath() + "/SystemExtensions/" + ZVQELDaemon::systemExtensionName();
  return value;
}

const std::string& ZVCore::launchdPlist() {
  static const std::string value = launchdPlistOf(daemonName);
  return value;
}

const std::string& ZVFileInventory::daemonName() {
  static const std::string value = std::string(name) + "d";
  return value;
}

const std::string& ZVFileInventory::launchdPlist() {
  static const std::string value = launchdPlistOf(daemonName());
  return value;
}

const std::string& ZVLocalSecurity::daemonName() {
  static const std::string value = std::string(name) + "d";
  return value;
}

const std::string& ZVLocalSecurity::launchdPlist() {
  static const std::string value = launchdPlistOf(daemonName());
  return value;
}

const std::string& ZVEventProcessor::launchdPlist() {
  static const std::string value = launchdPlistOf(daemonName);
  return value;
}

const std::string& ZVQELDaemon::systemExtensionName() {
  static const std::string value = std::string(bundleId) + ".systemextension";
  return value;
}

const std::string& ZVQELDaemon::machServiceName() {
  // The team identifier has 10 characters and the suffix 22, so the name has 32.
  static const std::string value = std::string(ZVCore::subject) + ".com.quarvent.qeld.xpc";
  return value;
}

}  // namespace zv::Constants
