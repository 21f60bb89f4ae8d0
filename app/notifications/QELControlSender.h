#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/log/Logger.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace trelvan {

// Sends the user application's one-way messages to the enforcement service's control service:
// each over a fresh, validated control connection, one after another in call order, on a
// thread of its own. A caller never waits, so an enforcement service that does not answer
// (validation gives up after 2 s) never holds up a window; a message that cannot be sent is
// logged and dropped, or handed to its failure step, which then writes the one line about it.
class QELControlSender {
 public:
  using Message = std::function<void(platform::XpcRemoteProxy& control)>;
  // Told why a message could not be sent.
  using Failed = std::function<void(const std::string& why)>;

  // The control service's name, a root service.
  QELControlSender();
  explicit QELControlSender(std::string serviceName, bool privileged = true);
  // Sends what is queued, then stops.
  ~QELControlSender();
  QELControlSender(const QELControlSender&) = delete;
  QELControlSender& operator=(const QELControlSender&) = delete;

  // `what` names the message in the log.
  void send(std::string what, Message message, Failed failed = {});
  // For a call with a reply: the connection stays until the reply came (or its time-out).
  void sendAwaitingReply(std::string what, Message message);
  // Returns once every message queued before the call has been sent or dropped.
  void waitUntilSent();
  // From now on the enforcement service is known to refuse this program (its code was replaced
  // under it), so a refused connection is no fault worth an error line. Safe from any thread.
  void expectRefusals();

 private:
  void sendNow(const std::string& what, const Message& message, bool awaitReply,
               const Failed& failed);

  const std::string serviceName_;
  const bool privileged_;
  platform::Logger log_{"com.velmora.qel", "notificationmanager"};
  asio::io_context queue_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<bool> refusalsExpected_ = false;
  std::thread thread_;
};

}  // namespace trelvan
