#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/execution/QELXPCService.h"
#include "platform/log/Logger.h"

namespace qel {

class QELProcInfo;

// Which System Settings processes run, and which of the network settings extensions each of
// them started, directly or through one of those extensions, so that a message about such an
// extension can name the settings pane behind it. Fed three ways: the launcher starting a
// service for a requestor (the context, used once), every launch decision, and every exit.
//
// The contexts and the map each have their own lock, and no operation holds both at once.
// Everything lives in memory only.
class QELSystemSettingsTracker {
 public:
  static constexpr std::string_view kSystemSettingsBundleIdentifier = "com.apple.systempreferences";
  // From a System Settings pid to the services recorded under it, by their pid.
  using ExecutionMap = std::map<std::int32_t, std::map<std::int32_t, QELXPCService>>;

  QELSystemSettingsTracker();

  // The service bundle identifiers that are tracked.
  const std::set<std::string>& systemSettingsServices() const { return services_; }

  // The launcher starts a service for a requestor; the pid is decimal text as the launcher's
  // arguments give it (leading white space and a sign allowed; no digits count as 0). Untracked
  // services are ignored; a newer context for a service replaces the older.
  void saveServiceExecutionContext(const std::string& serviceName, std::string_view requestorPid);
  void saveServiceExecutionContext(const std::string& serviceName, std::int32_t requestorPid);

  // A launch decision: System Settings starts an empty entry under its pid; a tracked service
  // takes its context and is recorded under the System Settings entry that owns its requestor.
  void collectSystemSettingsLaunchInfo(QELProcInfo& process);
  // The same from the launch's facts (nothing when it lies in no bundle).
  void collectSystemSettingsLaunchInfo(const std::optional<std::string>& bundleIdentifier,
                                       std::int32_t pid, const std::string& filePath);

  // An exit: a System Settings entry goes with its services, and with it every saved context.
  void clearSystemSettingsExecutionCachesForPid(std::int32_t pid);

  std::map<std::string, std::int32_t> serviceExecutionContexts() const;
  ExecutionMap systemSettingsExecutionMap() const;

  // The services from System Settings to the service running as `pid`, System Settings' own
  // request first; nothing when the pid is not recorded.
  std::optional<std::vector<QELXPCService>> serviceChainForPid(std::int32_t pid) const;

  // The integer value of decimal text as the launcher's arguments are read.
  static std::int32_t integerValue(std::string_view text);

 private:
  const std::set<std::string> services_;
  platform::Logger log_;
  mutable std::mutex contextsMutex_;
  std::map<std::string, std::int32_t> contexts_;
  mutable std::mutex mapMutex_;
  ExecutionMap map_;
};

}  // namespace qel
