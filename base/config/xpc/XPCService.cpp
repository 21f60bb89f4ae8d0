#include "base/config/xpc/XPCService.h"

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

XPCService::~XPCService() {
  listener_->setDelegate(nullptr);
  listener_->invalidate();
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
  auto code = platform::CodeObject::forPeer(*peer);
  if (!code) {
    logger_.error("Could not get secCode ({}) with the audit token. ({}) {}", "nil",
                  code.error().status(), code.error().description);
    return false;
  }
  logCallerIdentity(*code);
  auto checked = requirement_.check(*code);
  if (checked) return true;
  if (checked.error().code == platform::CodeSignError::Code::requirementUnusable) {
    logger_.error("Unable to create the requirement string. ({}) {}", checked.error().status(),
                  checked.error().description);
  } else {
    logger_.error("XPC client does not meet the requirements. {}", checked.error().description);
  }
  return false;
}

void XPCService::logCallerIdentity(const platform::CodeObject& code) const {
  if (code.executableHidden()) {
    logger_.error("Unable to copy the signature of the running app.");
    return;
  }
  const auto infoPlist = AppInfo::infoPlistPath(code.executable());
  std::error_code ignored;
  std::string bundleIdentifier = "Unknown";
  if (std::filesystem::exists(infoPlist, ignored)) {
    auto info = platform::readPropertyListFile(infoPlist);
    if (!info) {
      logger_.error("Unable to get info about connection. {}", info.error());
      return;
    }
    if (const auto* entries = info->as<platform::PlistValue::Dictionary>()) {
      if (auto found = entries->find("CFBundleIdentifier"); found != entries->end())
        if (const auto* text = found->second.as<std::string>()) bundleIdentifier = *text;
    }
  }
  logger_.info("Received connection request from app with bundle ID {}", bundleIdentifier);
}

}  // namespace zv
