// A stand-in for the user application Trelvan as the self-service application sees it: it
// serves QELUtilityXPC on the utility service in its user's runtime folder, connects back to
// the endpoint it is handed and pushes the just-in-time mode there, and records toggleJITMode.
// Lines it prints: "serving" (or "cannot serve") once the service listens, "setup" for each
// endpoint handed over, "linked" once the connection back is validated (it then pushes its
// status, as Trelvan does), "toggle" for each toggleJITMode, "pushed <n>" after a flood.
// Commands on its standard input, one a line:
//   status <mode> <expiry seconds|-> <request number|->   sets the status and pushes it
//   flood <count>                                          pushes that many statuses at once
//   stop | start                                           stops or resumes the utility service
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "enforcement/policy/xpc/QELUtilityXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/xpc/XpcListener.h"
#include "testing/support/ToolLines.h"

namespace {

using testing_support::say;

struct Status {
  std::int64_t mode = 0;
  std::optional<double> expiry;
  std::optional<std::string> ritm;
};

class FakeTrelvan : public qel::QELUtilityXPC, public std::enable_shared_from_this<FakeTrelvan> {
 public:
  void setupUtilityConnection(platform::XpcEndpoint endpoint) override {
    say("setup");
    if (!endpoint.valid()) return;
    auto connection = qel::QELXPCConnection::initClient(endpoint);
    if (!connection) return;
    connection->setRemoteInterface(qel::QELXPCWrenfieldInterface::jitModeInterface());
    {
      std::lock_guard lock(mutex_);
      if (callback_) callback_->invalidate();
      callback_ = connection;
    }
    connection->setAcceptedHandler([weak = weak_from_this()] {
      say("linked");
      if (auto self = weak.lock()) self->push();
    });
    std::thread([connection] { connection->resume(); }).detach();
  }

  void toggleJITMode() override { say("toggle"); }

  void setStatus(Status status) {
    {
      std::lock_guard lock(mutex_);
      status_ = std::move(status);
    }
    push();
  }

  // The status is read and queued under one lock, as Trelvan sends from its one main thread: the
  // push made once linked may run beside a flood, and must not queue an older status after a
  // newer one.
  void push() {
    std::lock_guard lock(mutex_);
    auto proxy = callback_ ? callback_->remoteObjectProxy() : std::nullopt;
    if (!proxy) return;
    proxy->call(&qel::QELJITModeXPCProtocol::updateJITModeStatusWithMode, status_.mode,
                status_.expiry, status_.ritm);
  }

 private:
  std::mutex mutex_;
  Status status_;
  std::shared_ptr<qel::QELXPCConnection> callback_;
};

std::shared_ptr<qel::QELXPCConnection> serve(const std::shared_ptr<FakeTrelvan>& trelvan) {
  // The user application's service is its user's, whoever runs it: even as root it sits in the
  // runtime folder of XDG_RUNTIME_DIR.
  auto service = qel::QELXPCConnection::initServer(platform::XpcListener::forService(
      qel::QELXPCNotifierInterface::utilityServiceId(), platform::XpcServiceScope::user));
  service->setRequiredPeerUid(::geteuid());
  service->setExportedObject<qel::QELUtilityXPC>(trelvan);
  if (!service->resume()) {
    say("cannot serve");
    return nullptr;
  }
  say("serving");
  return service;
}

std::optional<double> number(const std::string& word) {
  if (word == "-") return std::nullopt;
  return std::stod(word);
}

}  // namespace

int main() {
  qel::QELXPCConnection::validationTimeout = std::chrono::seconds(60);
  auto trelvan = std::make_shared<FakeTrelvan>();
  auto service = serve(trelvan);
  for (std::string line; std::getline(std::cin, line);) {
    const auto command = testing_support::words(line);
    if (command.empty()) continue;
    if (command[0] == "status" && command.size() == 4) {
      trelvan->setStatus({std::stoll(command[1]), number(command[2]),
                          command[3] == "-" ? std::nullopt : std::optional(command[3])});
    } else if (command[0] == "flood" && command.size() == 2) {
      const auto count = std::stoi(command[1]);
      for (int index = 1; index <= count; ++index)
        trelvan->setStatus({1, std::nullopt, "REQ" + std::to_string(index)});
      say("pushed " + command[1]);
    } else if (command[0] == "stop") {
      if (service) service->shutDown();
      service.reset();
      say("stopped");
    } else if (command[0] == "start") {
      if (!service) service = serve(trelvan);
    } else {
      say("unknown command " + command[0]);
    }
  }
  if (service) service->shutDown();
  return 0;
}
