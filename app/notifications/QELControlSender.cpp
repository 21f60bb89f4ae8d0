#include "app/notifications/QELControlSender.h"

#include <asio/post.hpp>
#include <future>

#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"

namespace trelvan {

QELControlSender::QELControlSender()
    : QELControlSender(qel::QELXPCControlInterface::serviceId(), true) {}

QELControlSender::QELControlSender(std::string serviceName, bool privileged)
    : serviceName_(std::move(serviceName)),
      privileged_(privileged),
      work_(asio::make_work_guard(queue_)),
      thread_([this] { queue_.run(); }) {}

QELControlSender::~QELControlSender() {
  work_.reset();
  thread_.join();
}

void QELControlSender::send(std::string what, Message message) {
  asio::post(queue_, [this, what = std::move(what), message = std::move(message)] {
    sendNow(what, message, false);
  });
}

void QELControlSender::sendAwaitingReply(std::string what, Message message) {
  asio::post(queue_, [this, what = std::move(what), message = std::move(message)] {
    sendNow(what, message, true);
  });
}

void QELControlSender::waitUntilSent() {
  std::promise<void> sent;
  asio::post(queue_, [&sent] { sent.set_value(); });
  sent.get_future().wait();
}

void QELControlSender::sendNow(const std::string& what, const Message& message, bool awaitReply) {
  auto connection = qel::QELXPCConnection::initClient(serviceName_, privileged_);
  if (!connection) {
    log_.error("Could not send {}: no connection to {}", what, serviceName_);
    return;
  }
  connection->setRemoteInterface(qel::QELXPCControlInterface::controlInterface());
  std::optional<platform::XpcRemoteProxy> proxy;
  if (connection->resume())
    proxy =
        awaitReply ? connection->synchronousRemoteObjectProxy() : connection->remoteObjectProxy();
  if (!proxy) {
    log_.error("Could not send {}: {} did not validate the connection", what, serviceName_);
    connection->invalidate();
    return;
  }
  message(*proxy);
  connection->invalidate();
}

}  // namespace trelvan
