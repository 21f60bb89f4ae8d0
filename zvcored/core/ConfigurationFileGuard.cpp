/*
 * Watches a configuration file and, on each call from the watcher, has the shared configuration
 * rewrite the file if it was rejected.
 */
#include "zvcored/core/ConfigurationFileGuard.h"

#include <chrono>

#include "base/config/settings/TimingSettings.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

// The cast cuts off fractions of a millisecond: 0.0015 seconds becomes 1 ms.
std::chrono::milliseconds setting(std::string_view key, std::chrono::duration<double> fallback) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      TimingSettings::seconds(key, fallback));
}

}  // namespace

// The callback captures this, so the object must stay at its address while the watcher can call
// it.
ConfigurationFileGuard::ConfigurationFileGuard(std::shared_ptr<AgentConfiguration> configuration,
                                               std::string filePath)
    : configuration_(std::move(configuration)),
      filePath_(std::move(filePath)),
      watcher_(platform::SystemRoot::resolve(filePath_),
               [this] { configuration_->rewriteIfRejected(filePath_); },
               {setting(kRetrySetting, std::chrono::seconds(2)),
                setting(kPauseSetting, std::chrono::milliseconds(200))}) {}

}  // namespace zv
