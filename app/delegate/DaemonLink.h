#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/notifications/QELControlSender.h"
#include "app/notifications/QELNotificationManager.h"
#include "app/notifications/QELNotifierServices.h"
#include "platform/log/Logger.h"

namespace trelvan {

// The enforcement service's way back into the application: a fresh notifier endpoint, handed to
// it with setCopyHelperNotificationListener, and made again whenever it does not connect back in
// time or its connection ends (it restarted). Every change runs on the link's own serial queue,
// so no window ever waits for the enforcement service.
class DaemonLink : public std::enable_shared_from_this<DaemonLink> {
 public:
  static std::shared_ptr<DaemonLink> create(std::shared_ptr<QELNotificationManager> manager,
                                            std::shared_ptr<QELControlSender> control,
                                            std::chrono::milliseconds connectWait);
  ~DaemonLink();
  // Ends the link's thread once its current step is done; nothing of the link runs afterwards,
  // so its last owner may let go of it on any thread. Its owner calls it before letting go.
  void stop();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // Queues one attempt.
  void reconnect();
  // While false (the user's login is not the active one) no link is kept.
  void setShouldConnect(bool should);
  // This process runs code an upgrade replaced, which the enforcement service refuses until the
  // application has started anew: said once at notice, and refusals are expected from now on.
  // The link there is stays, and attempts go on as before (the service may take the code still).
  void codeReplaced();
  // Runs the work on the link's queue once the enforcement service is linked back: at once
  // when it is, else when the next attempt succeeds. (What it answers goes over the link.)
  void whenLinked(std::function<void()> work);
  // Whether the enforcement service has connected back more than `links` times, waiting at most
  // the time given.
  bool waitForLinks(std::uint64_t links, std::chrono::milliseconds timeout);

  struct Private {};
  DaemonLink(Private, std::shared_ptr<QELNotificationManager> manager,
             std::shared_ptr<QELControlSender> control, std::chrono::milliseconds connectWait);

 private:
  void attempt();

  const std::shared_ptr<QELNotificationManager> manager_;
  const std::shared_ptr<QELControlSender> control_;
  const std::chrono::milliseconds connectWait_;
  platform::Logger log_{"com.velmora.qel", "appdelegate"};
  asio::io_context queue_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  bool shouldConnect_ = true;
  bool codeReplaced_ = false;
  std::unique_ptr<QELNotifierServices> current_;
  std::vector<std::function<void()>> whenLinked_;
  std::uint64_t generation_ = 0;
  // Attempts not taken since the last link.
  std::uint64_t untakenAttempts_ = 0;
  std::mutex linksMutex_;
  std::condition_variable linksChanged_;
  std::uint64_t links_ = 0;
  std::thread thread_;
};

}  // namespace trelvan
