// "start", "stop" and "restart": the core daemon through the service manager, and for
// "restart" the enforcement service through its control service. Each prints its progress
// line, reports a failure on an "Error: " line of its own, and ends with status 0.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agentctl/commands/Commands.h"
#include "agentctl/commands/Output.h"
#include "agentctl/frame/ToolErrors.h"
#include "base/config/names/Constants.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "platform/launchd/Launchctl.h"
#include "platform/plist/PropertyList.h"
#include "platform/root/SystemRoot.h"

namespace zv::agentctl {
namespace {

using platform::Launchctl;

constexpr std::string_view kServiceManagerDomain = "com.velmora.launchctl";
// launchctl's status for a job file without a label.
constexpr int kNoLabelStatus = 22;
constexpr std::uintmax_t kMaximumJobFileBytes = 1 << 20;
// How long "restart" waits for the enforcement service to take its message and go.
constexpr auto kRestartDelivery = std::chrono::seconds(10);

void printError(const ErrorObject& error) { printLine("Error: " + errorMessage(error)); }

ErrorObject serviceManagerError(const platform::LaunchctlAnswer& answer) {
  return {.domain = std::string(kServiceManagerDomain),
          .code = answer.status,
          .description = platform::LaunchctlAnswer::statusText(answer.status),
          .standardError = answer.errorText};
}

std::shared_ptr<Launchctl> serviceManager() {
  return Launchctl::forThisMachine(
      std::chrono::seconds(60),
      platform::Logger(std::string(Constants::ZVAgentCtl::bundleID), "launchctl"));
}

// The label of the core daemon's job file, read through the system root.
std::expected<std::string, ErrorObject> coreDaemonLabel() {
  const auto file = platform::SystemRoot::resolve(Constants::ZVCore::launchdPlist());
  const auto fail = [](int code, std::string text) {
    return std::unexpected(ErrorObject{.domain = std::string(kServiceManagerDomain),
                                       .code = code,
                                       .description = platform::LaunchctlAnswer::statusText(code),
                                       .standardError = std::move(text)});
  };
  const auto plist = platform::readPropertyListFile(file, kMaximumJobFileBytes);
  if (!plist) return fail(platform::LaunchctlAnswer::kFailed, plist.error());
  const auto* label = plist->find("Label");
  const auto* text = label ? label->as<std::string>() : nullptr;
  if (!text) return fail(kNoLabelStatus, "Provided file does not contain service label.");
  return *text;
}

bool control(Launchctl::DaemonControl action, const std::string& label) {
  const auto answer = serviceManager()->controlDaemon(action, label);
  if (answer.succeeded()) return true;
  printError(serviceManagerError(answer));
  return false;
}

// Validates on the enforcement service's control service, sends the one-way "restart" and
// waits until the service has taken it and gone, so the message is not lost with this process.
void restartEnforcementService() {
  const auto connection =
      qel::QELXPCConnection::initClient(Constants::ZVQELDaemon::machServiceName(), true);
  std::mutex mutex;
  std::condition_variable ended;
  bool gone = false;
  if (connection) {
    connection->setRemoteInterface(platform::XpcInterface::of<qel::QELDaemonControlXPC>());
    connection->setInvalidationHandler([&] {
      std::lock_guard lock(mutex);
      gone = true;
      ended.notify_all();
    });
  }
  const auto proxy =
      connection && connection->resume() ? connection->remoteObjectProxy() : std::nullopt;
  if (!proxy) {
    printError(
        ErrorObject::of(platform::XpcError::invalid(Constants::ZVQELDaemon::machServiceName())));
    if (connection) connection->invalidate();
    return;
  }
  proxy->call(&qel::QELDaemonControlXPC::restart);
  std::unique_lock lock(mutex);
  ended.wait_for(lock, kRestartDelivery, [&] { return gone; });
  lock.unlock();
  connection->invalidate();
}

}  // namespace

void addDaemonControl(ControlTool& tool) {
  tool.addCommand(tool.root(), "start", "Starts the Agent (requires elevated privileges).", [] {
    printLine("Starting the agent...");
    const auto label = coreDaemonLabel();
    if (!label) return printError(label.error());
    control(Launchctl::DaemonControl::start, *label);
  });
  tool.addCommand(tool.root(), "stop", "Stops the Agent (requires elevated privileges).", [] {
    printLine("Stopping the agent...");
    control(Launchctl::DaemonControl::stop, std::string(Constants::ZVCore::daemonName));
  });
  tool.addCommand(tool.root(), "restart", "Restarts the Agent (requires elevated privileges).", [] {
    printLine("Restarting the agent...");
    if (control(Launchctl::DaemonControl::restart, std::string(Constants::ZVCore::daemonName)))
      restartEnforcementService();
  });
}

}  // namespace zv::agentctl
