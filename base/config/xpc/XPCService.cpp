#include "base/config/xpc/XPCService.h"

#include <sys/stat.h>

#include "base/config/names/AppInfo.h"
#include "platform/plist/PropertyList.h"

namespace zv {

const platform::CodeRequirement& defaultRequirement() {
  static const platform::CodeRequirement requirement = platform::CodeRequirement::agentProgram();
  return requirement;
}

XPCService::XPCService(const MachServiceName& machServiceName,
                       platform::XpcExportedObject exportedObject,
                       platform::CodeRequirement requirement)
    : machServiceName_(machServiceName),
      exportedObject_(std::move(exportedObject)),
      requirement_(std::move(requirement)) {
  logger_.debug("Starting XPC service with machServiceName {}.", machServiceName_.rawValue);
  listener_ = platform::XpcListener::forService(machServiceName_.rawValue,
                                                platform::XpcServiceScope::system);
  // The listener outlives no XPCService: stop() and the destructor invalidate it first.
  listener_->setDelegate([this](const std::shared_ptr<platform::XpcConnection>& connection) {
    return shouldAcceptNewConnection(connection);
  });
}

// The connections it let in end with it: their handlers use what it exports.
XPCService::~XPCService() {
  listener_->setDelegate(nullptr);
  listener_->shutDown();
}

std::expected<void, platform::XpcError> XPCService::resumeListener() {
  auto started = listener_->resume();
  if (!started)
    logger_.error("Unable to listen on {}: {}", machServiceName_.rawValue,
                  started.error().description);
  return started;
}

std::expected<void, platform::XpcError> XPCService::start() {
  auto started = resumeListener();
  if (started) logger_.debug("Waiting for connections...");
  return started;
}

void XPCService::stop() { listener_->invalidate(); }

bool XPCService::shouldAcceptNewConnection(
    const std::shared_ptr<platform::XpcConnection>& connection) {
  if (!isValidConnection(*connection)) return false;
  connection->setExportedObject(exportedObject_);
  connection->resume();
  return true;
}

bool XPCService::isValidConnection(const platform::XpcConnection& connection) const {
  const auto& peer = connection.peerCredentials();
  if (!peer) {
    logger_.error("Unable to get the property 'auditToken' from the connection.");
    return false;
  }
  // The program is judged before its memory map is read: a caller that is no agent program
  // costs only a few small reads.
  std::optional<platform::CodeObject> code;
  auto checked = requirement_.checkPeer(*peer, &code);
  // A caller that ended before or during its check (a program quitting with calls under way)
  // merely left: refused all the same, but no fault of anyone's.
  const bool left = !checked && checked.error().code == platform::CodeSignError::Code::processGone;
  const auto refusalLevel = left ? platform::LogLevel::Info : platform::LogLevel::Error;
  if (!code) {
    logger_.write(refusalLevel, "Could not get secCode ({}) with the audit token. ({}) {}", "nil",
                  checked.error().status(), checked.error().description);
    return false;
  }
  // The caller's own files are read only once it has passed: before, a caller could point the
  // listener at anything beside a copy of an agent program.
  logCallerIdentity(*code, checked.has_value());
  if (checked) return true;
  if (checked.error().code == platform::CodeSignError::Code::requirementUnusable) {
    logger_.error("Unable to create the requirement string. ({}) {}", checked.error().status(),
                  checked.error().description);
  } else {
    logger_.write(refusalLevel, "XPC client does not meet the requirements. {}",
                  checked.error().description);
  }
  return false;
}

void XPCService::logCallerIdentity(const platform::CodeObject& code, bool passed) const {
  if (code.executableHidden()) {
    logger_.error("Unable to copy the signature of the running app.");
    return;
  }
  std::string bundleIdentifier = "Unknown";
  // Only an installed program's property list lies in a folder that only root can change.
  const auto infoPlist = AppInfo::infoPlistPath(code.executable());
  struct stat entry {};
  if (passed && platform::CodeRequirement::isInstalledProgram(code.executable()) &&
      ::lstat(infoPlist.c_str(), &entry) == 0) {
    auto info = platform::readPropertyListFile(infoPlist, kMaximumInfoPlistBytes);
    if (!info) {
      logger_.error("Unable to get info about connection. {}", info.error());
      return;
    }
    if (const auto* text = info->find("CFBundleIdentifier"))
      if (const auto* value = text->as<std::string>()) bundleIdentifier = *value;
  }
  logger_.info("Received connection request from app with bundle ID {}", bundleIdentifier);
}

}  // namespace zv
