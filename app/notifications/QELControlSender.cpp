/*
 * Queues messages for the control service and delivers them from one worker thread. Both public
 * send calls post to the same queue, and sendNow then opens a connection, validates it, runs the
 * message and closes it again. Destruction drains the queue before the thread ends.
 */
#include "app/notifications/QELControlSender.h"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <future>

#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"

namespace trelvan {

QELControlSender::QELControlSender()
    : QELControlSender(qel::QELXPCControlInterface::serviceId(), true) {}

// The work guard exists before the thread starts, otherwise run() could return at once on an empty
// queue. The thread must stay the last member, since it uses the others.
QELControlSender::QELControlSender(std::string serviceName, bool privileged)
    : serviceName_(std::move(serviceName)),
      privileged_(privileged),
      work_(asio::make_work_guard(queue_)),
      thread_([this] { queue_.run(); }) {}

QELControlSender::~QELControlSender() {
  // Without the guard, run() returns once the queue is empty, so the join below waits for messages
  // already posted.
  work_.reset();
  thread_.join();
}

void QELControlSender::send(std::string what, Message message, Failed failed) {
  asio::post(queue_, [this, what = std::move(what), message = std::move(message),
                      failed = std::move(failed)] { sendNow(what, message, false, failed); });
}

void QELControlSender::sendAwaitingReply(std::string what, Message message) {
  asio::post(queue_, [this, what = std::move(what), message = std::move(message)] {
    sendNow(what, message, true, {});
  });
}

// Posts a marker behind the earlier messages and waits for it. Calling this from a message or
// failure step would make the worker wait for itself.
void QELControlSender::waitUntilSent() {
  std::promise<void> sent;
  asio::post(queue_, [&sent] { sent.set_value(); });
  sent.get_future().wait();
}

void QELControlSender::expectRefusals() { refusalsExpected_ = true; }

void QELControlSender::sendNow(const std::string& what, const Message& message, bool awaitReply,
                               const Failed& failed) {
  auto connection = qel::QELXPCConnection::initClient(serviceName_, privileged_);
  if (!connection) {
    if (failed)
      failed(fmt::format("no connection to {}", serviceName_));
    else
      log_.error("Could not send {}: no connection to {}", what, serviceName_);
    return;
  }
  connection->setRemoteInterface(qel::QELXPCControlInterface::controlInterface());
  std::optional<platform::XpcRemoteProxy> proxy;
  // A failed resume leaves the proxy empty, so it shares the refusal path below with a proxy that
  // was not granted.
  if (connection->resume())
    proxy =
        awaitReply ? connection->synchronousRemoteObjectProxy() : connection->remoteObjectProxy();
  if (!proxy) {
    connection->invalidate();
    if (failed)
      failed(refusalsExpected_ ? "the enforcement service refuses this program until it has "
                                 "started anew"
                               : fmt::format("{} did not validate the connection", serviceName_));
    else if (refusalsExpected_)
      log_.debug("Could not send {}: {} refuses this program until it has started anew", what,
                 serviceName_);
    else
      log_.error("Could not send {}: {} did not validate the connection", what, serviceName_);
    return;
  }
  message(*proxy);
  connection->invalidate();
}

}  // namespace trelvan
