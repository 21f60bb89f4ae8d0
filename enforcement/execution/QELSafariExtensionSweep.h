#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Logger.h"
#include "platform/process/ProcessLister.h"
#include "platform/system/ConsoleUser.h"

namespace qel {

class QELCurrentConfig;
class QELJITClock;
class QELNotificationQueue;
class QELProcInfo;

// Switching off, in Safari, the web extensions that policies deny. Besides denying an extension's
// process when it launches, the user application is asked (through its notifier queue) to
// disable extensions by their display names, in two ways:
// - a sweep, 4 s after Safari starts (and once when the service starts while Safari runs):
//   every extension installed for the console user is evaluated as if it were launched, and the
//   names of those a policy would deny go out in one request, retried while the application
//   says Safari is not ready;
// - a single denial: a denied launch of an extension, while no sweep is in flight, sends its
//   name alone.
// While a sweep is in flight, deny windows for extension processes are suppressed.
//
// Sweeps are numbered: every timer and reply carries its generation, and only the current one
// may end the in-flight state, so a late timeout or reply of an old sweep never ends a newer
// one. The flag and the generation are read and written only under the sweep's monitor; the
// evaluation runs outside it. Timers and attempts run on the scheduler's workers; replies on
// the notifier connection's threads.
class QELSafariExtensionSweep : public std::enable_shared_from_this<QELSafariExtensionSweep> {
 public:
  using InstalledAppexPaths = std::function<std::vector<std::string>(std::uint32_t uid)>;

  struct Dependencies {
    // Delayed work; an own Asio timer thread when null.
    std::shared_ptr<QELJITClock> scheduler;
    // Who sits at the console; the system's source when null.
    std::shared_ptr<platform::ConsoleUserSource> consoleUser;
    // Whether Safari runs; pgrep when null.
    std::shared_ptr<platform::ProcessLister> processLister;
    // The appex bundles of a user's Safari extensions, in the enumerator's order; the plug-in
    // registry's listing when empty.
    InstalledAppexPaths installedAppexPaths;
  };

  static constexpr std::chrono::seconds kTriggerDelay{4};
  static constexpr std::chrono::seconds kInFlightTimeout{90};
  static constexpr std::chrono::seconds kRetryDelay{2};
  static constexpr std::int32_t kMaxAttempts = 4;
  // The group of a console user that has none (or group 0).
  static constexpr gid_t kDefaultGroupId = 20;
  static constexpr std::size_t kMaxManifestBytes = 65536;
  static constexpr std::size_t kMaxCatalogBytes = 1048576;
  static constexpr std::string_view kSafariBundleIdentifier = "com.apple.Safari";
  static constexpr std::string_view kSafariProcessName = "Safari";
  // The parent a synthetic extension launch is given: the system's first process.
  static constexpr std::string_view kSyntheticLauncherPath = "/sbin/init";
  static constexpr std::string_view kFallbackLocale = "en";

  static constexpr std::string_view kReasonTimeout = "timeout";
  static constexpr std::string_view kReasonNoConsoleUser = "no console user";
  static constexpr std::string_view kReasonFinished = "uncheck pass finished";

  // The notifier may be null: every request then counts as done.
  static std::shared_ptr<QELSafariExtensionSweep> create(
      QELCurrentConfig& config, std::shared_ptr<QELNotificationQueue> notifier,
      Dependencies dependencies);
  QELSafariExtensionSweep(const QELSafariExtensionSweep&) = delete;
  QELSafariExtensionSweep& operator=(const QELSafariExtensionSweep&) = delete;

  // Start-up: asks on a worker whether Safari runs, and if so triggers a sweep.
  void checkAtStartUp();
  // Ends the sweep's timers: no step starts after it, and one that runs is waited for. Its
  // owner calls it before letting go, so no step outlives what the sweep uses.
  void stop();
  // A launch of Safari's own bundle triggers a sweep.
  void maybeTriggerSafariSweepForLaunch(QELProcInfo& process);
  // Dropped while a sweep is in flight; otherwise a new generation with its timeout and first
  // attempt after the delay.
  void triggerSafariExtensionSweepAfterDelay(std::int64_t seconds);
  void clearSafariSweepInFlightForGeneration(std::uint64_t generation, std::string_view reason);
  bool isSafariRunning();
  void performSafariExtensionSweep(std::uint64_t generation, std::int32_t attempt);
  std::vector<std::string> installedSafariExtensionAppexPathsForUid(std::uint32_t uid);
  // A denied launch: its extension's name alone, unless a sweep is in flight.
  void maybeDenySafariExtension(QELProcInfo& process);
  // Whether a deny window for the process stays unshown: a sweep is in flight and the process
  // is a Safari extension with a name.
  bool shouldSuppressMessageForSafariExtensionProcess(QELProcInfo& process);

  // The name Safari shows for the extension whose bundle holds the process's executable:
  // nothing for a file outside an ".appex" bundle or in a System Settings extension.
  std::optional<std::string> resolvedSafariExtensionDisplayName(QELProcInfo& process) const;
  // A manifest name of the localized form "__MSG_<key>__" looked up in the bundle's message
  // catalogues ("default_locale", then "en"); other names unchanged; nothing when no catalogue
  // has it.
  std::optional<std::string> resolveManifestExtensionName(const std::string& name,
                                                          const nlohmann::json& manifest,
                                                          const std::string& bundlePath) const;
  // A locale name as catalogue folders are named ("de", "pt_BR", "zh-Hant"): nothing that can
  // leave the "_locales" folder.
  static bool isAcceptableLocale(std::string_view locale);

  bool inFlight() const;
  std::uint64_t generation() const;

 private:
  QELSafariExtensionSweep(QELCurrentConfig& config, std::shared_ptr<QELNotificationQueue> notifier,
                          Dependencies dependencies);
  // Runs the step on the scheduler after the delay, while this sweep object lives.
  void schedule(std::chrono::seconds delay, std::function<void(QELSafariExtensionSweep&)> step);
  void handleReply(std::uint64_t generation, std::int32_t attempt, bool retry);
  // Whether a policy that applies to the synthetic launch denies it.
  bool deniedByPolicy(QELProcInfo& record) const;
  // The launch of the extension's executable by the launcher (when it could be described).
  std::shared_ptr<QELProcInfo> syntheticLaunch(const std::string& appexPath,
                                               const std::shared_ptr<QELProcInfo>& launcher,
                                               uid_t uid, gid_t gid) const;

  QELCurrentConfig& config_;
  std::shared_ptr<QELNotificationQueue> notifier_;
  Dependencies dependencies_;
  platform::Logger log_;

  // The monitor of the in-flight flag and the generation.
  mutable std::recursive_mutex monitor_;
  bool inFlight_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace qel
