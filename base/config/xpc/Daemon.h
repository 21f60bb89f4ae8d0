#pragma once

#include <expected>
#include <memory>

#include "base/config/log/LogCategories.h"
#include "base/config/names/AppInfo.h"
#include "base/config/xpc/XPCService.h"
#include "platform/log/Logger.h"

namespace zv {

// The main object of a daemon-family service process. It owns at most one listener, announces
// the process when it starts and ends it when it stops, its socket gone first. It runs no loop of
// its own: the entry point keeps the process alive after start() returns, in
// serveUntilStopped() unless it stops in an order of its own.
class Daemon {
 public:
  explicit Daemon(std::unique_ptr<XPCService> xpcService = nullptr);
  virtual ~Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Logs the start line and starts the listener. Fails only when the listener cannot take its
  // service (another live instance serves it); the entry point then exits with an error.
  virtual std::expected<void, platform::XpcError> start();
  // Logs the stop line, stops listening and ends the process with status 0.
  [[noreturn]] void stop();
  // No caller is let in from now on, and the socket is gone; calls under way go on.
  virtual void stopListening();
  // Waits for the service manager's stop signal, then stops. The entry point catches the
  // signals (platform::catchTerminationSignals) before start(), so that none comes in between.
  [[noreturn]] void serveUntilStopped();

 protected:
  XPCService* xpcService() const { return xpcService_.get(); }

 private:
  platform::Logger logger_ = commonLogger(LogCategory::daemon);
  AppInfo appInfo_;
  std::unique_ptr<XPCService> xpcService_;
};

}  // namespace zv
