#pragma once

// The enforcement service's application built in the test's or benchmark's own process, as
// qeld builds it, over an event client the caller makes: launch-path tests and benchmarks drive
// qeld's own dispatcher (qel::QELApplication::evaluate) this way, never a graph of their own. The
// account directory is a recording one, so that no test ever changes the machine's accounts;
// every other service is the one qeld makes, under the process's system root.

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "extension/app/QELApplication.h"
#include "platform/directory/RecordingDirectory.h"
#include "platform/system/scripted/ScriptedConsoleUser.h"
#include "testing/support/Eventually.h"

namespace qel_testing {

class InProcessApplication {
 public:
  // Nothing when qeld would not start (the caller's event client failed). The controller's
  // options name the configuration and event database the launches are decided with. Returns
  // once launches are subscribed to, which qeld does after its first policy load.
  static std::unique_ptr<InProcessApplication> start(
      qel::QELEndpointSecurityManager::ClientFactory clientFactory,
      qel::QELExecutionController::Options controller,
      qel::QELEndpointSecurityManager::Options provider = {}) {
    auto made = std::unique_ptr<InProcessApplication>(new InProcessApplication());
    qel::QELApplication::Dependencies dependencies;
    dependencies.clientFactory = std::move(clientFactory);
    dependencies.eventProviderOptions = std::move(provider);
    if (!dependencies.eventProviderOptions.exitProcess)
      dependencies.eventProviderOptions.exitProcess = [](int) {};
    dependencies.consoleUser = std::make_shared<platform::ScriptedConsoleUser>();
    dependencies.jit.directory = made->directory;
    dependencies.jit.processRunning = [](std::int32_t) { return true; };
    dependencies.exitProcess = [exits = made->exits_](int status) {
      std::lock_guard lock(exits->mutex);
      exits->statuses.push_back(status);
    };
    dependencies.controller = std::move(controller);
    made->application = qel::QELApplication::create(made->mainLoop, std::move(dependencies));
    if (!made->application) return nullptr;
    made->application->start();
    const auto& events = made->application->eventProvider();
    if (!testing_support::eventually([&] { return events->listening(); },
                                     std::chrono::seconds(60))) {
      std::fprintf(stderr, "qeld's application never subscribed to launches\n");
      return nullptr;
    }
    return made;
  }

  qel::QELApplication& operator*() const { return *application; }
  qel::QELApplication* operator->() const { return application.get(); }
  // The statuses the process would have ended with.
  std::vector<int> exits() const {
    std::lock_guard lock(exits_->mutex);
    return exits_->statuses;
  }

  std::shared_ptr<platform::RecordingDirectory> directory =
      std::make_shared<platform::RecordingDirectory>();
  asio::io_context mainLoop;
  std::unique_ptr<qel::QELApplication> application;

 private:
  InProcessApplication() = default;
  struct Exits {
    std::mutex mutex;
    std::vector<int> statuses;
  };
  std::shared_ptr<Exits> exits_ = std::make_shared<Exits>();
};

}  // namespace qel_testing
