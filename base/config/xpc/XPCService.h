#pragma once

#include <expected>
#include <memory>

#include "base/config/log/LogCategories.h"
#include "base/config/names/MachServiceName.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/log/Logger.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcInterface.h"
#include "platform/xpc/XpcListener.h"

namespace zv {

// What every caller of a daemon-family service must be: one of the agent's own programs.
const platform::CodeRequirement& defaultRequirement();

// The listener with which a service process publishes one interface on its service name and
// lets in only callers that meet a requirement. One exported object serves every connection;
// it serialises its own work, since connections deliver their calls concurrently.
class XPCService {
 public:
  template <typename P>
  XPCService(const MachServiceName& machServiceName, std::shared_ptr<P> exportedObject,
             platform::CodeRequirement requirement)
      : XPCService(machServiceName, platform::XpcExportedObject::of(std::move(exportedObject)),
                   std::move(requirement)) {}
  XPCService(const MachServiceName& machServiceName, platform::XpcExportedObject exportedObject,
             platform::CodeRequirement requirement);
  virtual ~XPCService();
  XPCService(const XPCService&) = delete;
  XPCService& operator=(const XPCService&) = delete;

  // Takes the service's socket and starts letting callers in. Fails, with an error line, when
  // another live process already serves the name.
  virtual std::expected<void, platform::XpcError> start();
  // No connection is let in afterwards; a stopped service does not start again.
  virtual void stop();
  // Runs the caller check and, when it passes, exports the object and resumes the connection.
  virtual bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::XpcConnection>& connection);

  // The caller check alone.
  bool isValidConnection(const platform::XpcConnection& connection) const;

  const MachServiceName& machServiceName() const { return machServiceName_; }

 protected:
  friend class Daemon;
  // Starts the listener without a log line of its own.
  std::expected<void, platform::XpcError> resumeListener();

 private:
  // Names the caller in the log by the bundle identifier of its property list, which is read
  // only for an installed program that passed the check.
  void logCallerIdentity(const platform::CodeObject& code, bool passed) const;

  static constexpr std::uintmax_t kMaximumInfoPlistBytes = 64 * 1024;

  MachServiceName machServiceName_;
  std::shared_ptr<platform::XpcListener> listener_;
  platform::XpcExportedObject exportedObject_;
  platform::CodeRequirement requirement_;
  platform::Logger logger_ = commonLogger(LogCategory::xpcService);
};

}  // namespace zv
