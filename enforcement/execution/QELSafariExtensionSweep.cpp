/*
 * Finds the installed Safari extensions that policies deny and asks the user's application to
 * switch them off by display name. A trigger marks a sweep as in flight, numbers it and sets two
 * timers, a timeout and a first attempt. An attempt builds a synthetic launch record for each
 * installed bundle, runs it through the policies and sends the names of the denied ones to the
 * notifier, whose reply either schedules another attempt or clears the flag. Denials of real
 * launches use the same name lookup but send nothing while the flag is set. The lock is released
 * before timers are set, policies evaluated or requests sent.
 */
#include "enforcement/execution/QELSafariExtensionSweep.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "enforcement/execution/jit/QELJITAsioClock.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "pkgcheck/safari/ZVCSafariExtensionEnumerator.h"
#include "platform/files/RegularFile.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMessagePrefix = "__MSG_";
constexpr std::string_view kMessageSuffix = "__";

// The whole file below the bundle, reached without following any link, when it is a regular
// file of at most `cap` bytes.
std::optional<std::string> readBundleFile(const std::string& bundlePath, const fs::path& relative,
                                          std::size_t cap) {
  auto fd = platform::openRegularFileBelow(bundlePath, relative);
  if (!fd) return std::nullopt;
  std::string contents;
  char buffer[16384];
  while (true) {
    const auto count = ::read(fd->get(), buffer, sizeof buffer);
    if (count < 0) {
      // A signal interrupted the read before it delivered anything, so the read is repeated; other
      // errors give up the whole file rather than return part of it.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(count));
    // Checked after each chunk, so a file that grows while it is read is stopped too, with at most
    // one buffer beyond the cap in memory. Exactly `cap` bytes are still accepted.
    if (contents.size() > cap) return std::nullopt;
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which bytes above
           // 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A name the Info.plist gives that stays one file inside the folder.
bool isPlainFileName(const std::string& name) {
  // The name is appended to Contents/MacOS, so a slash could lead elsewhere, "." and ".." name
  // folders, and a NUL would cut the path short in a system call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::shared_ptr<QELSafariExtensionSweep> QELSafariExtensionSweep::create(
    QELCurrentConfig& config, std::shared_ptr<QELNotificationQueue> notifier,
    Dependencies dependencies) {
  // The constructor is private, which std::make_shared cannot reach. Shared ownership is required,
  // because the timers and replies get their pointer from weak_from_this().
  return std::shared_ptr<QELSafariExtensionSweep>(
      new QELSafariExtensionSweep(config, std::move(notifier), std::move(dependencies)));
}

QELSafariExtensionSweep::QELSafariExtensionSweep(QELCurrentConfig& config,
                                                 std::shared_ptr<QELNotificationQueue> notifier,
                                                 Dependencies dependencies)
    : config_(config),
      notifier_(std::move(notifier)),
      dependencies_(std::move(dependencies)),
      log_(qelLogger(LogCategory::execController)) {
  // One worker: attempts of a sweep run one after another anyway, and a slow listing of the
  // extensions only delays later timers of the same kind.
  if (!dependencies_.scheduler) dependencies_.scheduler = std::make_shared<QELJITAsioClock>(1);
  if (!dependencies_.consoleUser) dependencies_.consoleUser = platform::ConsoleUserSource::system();
  if (!dependencies_.processLister) dependencies_.processLister = platform::ProcessLister::system();
  if (!dependencies_.installedAppexPaths)
    dependencies_.installedAppexPaths = [](std::uint32_t uid) {
      std::vector<std::string> paths;
      for (const auto& extension :
           dravik::ZVCSafariExtensionEnumerator::installedExtensionsForUID(uid))
        if (extension) paths.push_back(extension->appexPath());
      return paths;
    };
}

void QELSafariExtensionSweep::schedule(std::chrono::seconds delay,
                                       std::function<void(QELSafariExtensionSweep&)> step) {
  std::shared_ptr<QELJITClock> scheduler;
  {
    std::lock_guard lock(monitor_);
    // The pointer is copied under the lock because stop() may move it out at the same time; the
    // copy keeps the clock alive for the call below.
    scheduler = dependencies_.scheduler;
  }
  if (!scheduler) return;  // stopped
  // The timer holds only a weak pointer, so a waiting step does not keep the sweep alive and does
  // nothing once it is gone. While a step runs, `self` holds the object.
  scheduler->runAfter(delay, [weak = weak_from_this(), step = std::move(step)] {
    if (const auto self = weak.lock()) step(*self);
  });
}

void QELSafariExtensionSweep::stop() {
  std::shared_ptr<QELJITClock> scheduler;
  {
    std::lock_guard lock(monitor_);
    // Leaves a null pointer behind, which schedule() takes as stopped; a second stop() finds
    // nothing to end.
    scheduler = std::move(dependencies_.scheduler);
  }
  // Outside the lock: the clock's end waits for a step that may itself want the lock.
}

bool QELSafariExtensionSweep::inFlight() const {
  std::lock_guard lock(monitor_);
  return inFlight_;
}

std::uint64_t QELSafariExtensionSweep::generation() const {
  std::lock_guard lock(monitor_);
  return generation_;
}

void QELSafariExtensionSweep::checkAtStartUp() {
  // The zero delay moves the process lookup off the caller's thread and onto a worker.
  schedule(std::chrono::seconds(0), [](QELSafariExtensionSweep& self) {
    if (self.isSafariRunning()) self.triggerSafariExtensionSweepAfterDelay(kTriggerDelay.count());
  });
}

void QELSafariExtensionSweep::maybeTriggerSafariSweepForLaunch(QELProcInfo& process) {
  if (!process.fileInfo || process.fileInfo->bundleIdentifier() != kSafariBundleIdentifier) return;
  log_.info("Detected Safari launch (pid {}); scheduling extension sweep.", process.pid);
  triggerSafariExtensionSweepAfterDelay(kTriggerDelay.count());
}

void QELSafariExtensionSweep::triggerSafariExtensionSweepAfterDelay(std::int64_t seconds) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(monitor_);
    // Test, set and count happen under one lock, so of two triggers arriving together just one
    // starts a sweep.
    if (inFlight_) {
      log_.debug("Safari sweep already in flight (generation {}); trigger dropped.", generation_);
      return;
    }
    inFlight_ = true;
    // Incremented before use, so the first sweep is number 1 and 0 means that none has been
    // triggered.
    generation = ++generation_;
  }
  // The timeout runs from the trigger, not from an attempt, and retries do not extend it. It ends
  // the in-flight state when a reply never comes; with a 4 s delay and three 2 s retries, the
  // waits alone take 10 of its 90 seconds.
  schedule(kInFlightTimeout, [generation](QELSafariExtensionSweep& self) {
    self.clearSafariSweepInFlightForGeneration(generation, kReasonTimeout);
  });
  // A negative delay is treated as zero.
  schedule(std::chrono::seconds(std::max<std::int64_t>(seconds, 0)),
           [generation](QELSafariExtensionSweep& self) {
             self.performSafariExtensionSweep(generation, 1);
           });
}

void QELSafariExtensionSweep::clearSafariSweepInFlightForGeneration(std::uint64_t generation,
                                                                    std::string_view reason) {
  {
    std::lock_guard lock(monitor_);
    // The timeout timer is not cancelled when a sweep finishes, so it still arrives here later. If
    // sweep 3 has ended and sweep 4 is in flight, the timeout of 3 finds generation 4 and returns
    // without touching the flag.
    if (!inFlight_ || generation_ != generation) return;
    inFlight_ = false;
  }
  log_.debug("Safari sweep in-flight flag cleared ({}).", reason);
}

bool QELSafariExtensionSweep::isSafariRunning() {
  const auto running = dependencies_.processLister->isRunning(std::string(kSafariProcessName));
  // A failed lookup counts as Safari not running, so the start-up check then triggers nothing.
  if (!running) {
    log_.error("Safari sweep: failed to launch pgrep: {}", running.error());
    return false;
  }
  return *running;
}

std::vector<std::string> QELSafariExtensionSweep::installedSafariExtensionAppexPathsForUid(
    std::uint32_t uid) {
  return dependencies_.installedAppexPaths(uid);
}

std::shared_ptr<QELProcInfo> QELSafariExtensionSweep::syntheticLaunch(
    const std::string& appexPath, const std::shared_ptr<QELProcInfo>& launcher, uid_t uid,
    gid_t gid) const {
  std::string target = appexPath;
  // The record should point at the executable: for "/A/Ext.appex" with the executable "Ext" that
  // is "/A/Ext.appex/Contents/MacOS/Ext". If the bundle cannot be read, the name is not a plain
  // file name or the file does not exist, the bundle's own path stays the target.
  if (auto bundle = QELFileInfo::initWithPath(appexPath); bundle && *bundle) {
    const auto executable = (*bundle)->bundleExecutable();
    if (executable && isPlainFileName(*executable)) {
      const auto file = fs::path(appexPath) / "Contents" / "MacOS" / *executable;
      // The overload with an error code reports a failed lookup as false instead of throwing; the
      // caller invokes this method outside its try block.
      std::error_code error;
      if (fs::exists(file, error)) target = file.string();
    }
  }
  // Without a readable launcher the launch still counts; it only has no parent to match.
  auto record =
      launcher
          ? QELProcInfo::initWithProcessIdAndParent(kSyntheticProcessId, launcher, target)
          : QELProcInfo::initWithProcessId(kSyntheticProcessId, kSyntheticParentProcessId, target);
  if (!record) return nullptr;
  // Set after construction so that the policies see a launch by the console user.
  record->uid = uid;
  record->gid = gid;
  return record;
}

bool QELSafariExtensionSweep::deniedByPolicy(QELProcInfo& record) const {
  // One snapshot serves the whole evaluation of this record, so the loop works on a single policy
  // list.
  const auto snapshot = config_.snapshot();
  for (const auto& policy : snapshot->sortedApplicablePolicies) {
    if (!policy || !policy->doesPolicyApply(record, false)) continue;
    for (const auto& action : policy->ApplicationActions) {
      // One denying action is enough, whichever policy holds it: an applicable policy without one
      // does not end the search. A message counts only if it denies immediately.
      if (dynamic_cast<const DenyExecuteContract*>(action.get())) return true;
      const auto* message = dynamic_cast<const DisplayAdvancedMessageContract*>(action.get());
      if (message && message->shouldDenyAppImmediately()) return true;
    }
  }
  return false;
}

// Each attempt starts afresh: the console user, the installed extensions and the policies are read
// again, so a retry reflects changes made since the previous attempt.
void QELSafariExtensionSweep::performSafariExtensionSweep(std::uint64_t generation,
                                                          std::int32_t attempt) {
  const auto user = dependencies_.consoleUser->current();
  // Root at the console is treated like nobody. The flag must be cleared on this early return,
  // otherwise new triggers would be dropped until the timeout.
  if (user.nobody() || user.uid == 0) {
    log_.info("Safari sweep (dry run): no console user; skipping.");
    clearSafariSweepInFlightForGeneration(generation, kReasonNoConsoleUser);
    return;
  }
  const gid_t gid = user.gid == 0 ? kDefaultGroupId : user.gid;

  const auto appexPaths = installedSafariExtensionAppexPathsForUid(user.uid);
  // Built once and shared as the parent of all the records of this attempt; with no extensions it
  // is not needed.
  const auto launcher = appexPaths.empty()
                            ? nullptr
                            : QELProcInfo::initWithProcessId(kSyntheticParentProcessId, 1,
                                                             std::string(kSyntheticLauncherPath));
  std::vector<std::string> names;
  for (const auto& appexPath : appexPaths) {
    const auto record = syntheticLaunch(appexPath, launcher, user.uid, gid);
    if (!record) continue;
    const auto target = record->fileInfo->path();
    // Stays false when the evaluation throws, so a failing policy leaves that extension enabled
    // and the loop goes on with the next one.
    bool denied = false;
    try {
      denied = deniedByPolicy(*record);
    } catch (const std::exception& error) {
      log_.error("Safari sweep: evaluating '{}' failed: {}", target, error.what());
    }
    if (denied) {
      // Requests go by display name, so a denied extension whose name cannot be resolved is left
      // out of the request and of the logged count.
      auto name = resolvedSafariExtensionDisplayName(*record);
      if (name && !name->empty()) names.push_back(std::move(*name));
    } else {
      log_.info("Safari sweep: kept [{}] (no applicable deny policy) at '{}'",
                record->fileInfo->bundleIdentifier().value_or(""), target);
    }
  }
  log_.info("Safari sweep: evaluated {} installed extension(s); requesting disable of {}.",
            appexPaths.size(), names.size());

  // Carries the generation and attempt of this request, so the reply is judged against the sweep
  // that sent it. The weak pointer lets a reply outlive the sweep object harmlessly.
  auto reply = [weak = weak_from_this(), generation, attempt](bool retry) {
    if (const auto self = weak.lock()) self->handleReply(generation, attempt, retry);
  };
  if (!notifier_) {
    // Takes the normal path to the end, so the in-flight flag is cleared without a notifier too.
    reply(false);
    return;
  }
  // Called even when no name was collected; from here on only the reply or the timeout ends the
  // sweep.
  notifier_->callDisableSafariExtensionsNamed(names, std::move(reply));
}

void QELSafariExtensionSweep::handleReply(std::uint64_t generation, std::int32_t attempt,
                                          bool retry) {
  // Attempts count from 1, so with a maximum of 4 there are at most three retries: a retry answer
  // to attempt 4 fails 4 < 4 and ends the sweep. The flag stays set between attempts.
  if (retry && attempt < kMaxAttempts) {
    log_.info("Safari sweep: Safari not ready, retrying (attempt {} of {}).", attempt + 1,
              kMaxAttempts);
    schedule(kRetryDelay, [generation, attempt](QELSafariExtensionSweep& self) {
      self.performSafariExtensionSweep(generation, attempt + 1);
    });
    return;
  }
  clearSafariSweepInFlightForGeneration(generation, kReasonFinished);
}

void QELSafariExtensionSweep::maybeDenySafariExtension(QELProcInfo& process) {
  if (inFlight()) return;
  const auto name = resolvedSafariExtensionDisplayName(process);
  // A resolved name implies a non-null fileInfo with a bundle path, which the log line below
  // depends on.
  if (!name) return;
  log_.info("Denied .appex '{}'; requesting Safari extension disable for '{}'",
            process.fileInfo->bundlePath().value_or(""), *name);
  if (notifier_) notifier_->callDisableSafariExtensionsNamed({*name});
}

bool QELSafariExtensionSweep::shouldSuppressMessageForSafariExtensionProcess(QELProcInfo& process) {
  // The flag is tested first because resolving the name may read files from the bundle.
  if (!inFlight()) return false;
  return resolvedSafariExtensionDisplayName(process).has_value();
}

std::optional<std::string> QELSafariExtensionSweep::resolvedSafariExtensionDisplayName(
    QELProcInfo& process) const {
  if (!process.fileInfo) return std::nullopt;
  auto& file = *process.fileInfo;
  const auto bundlePath = file.bundlePath();
  if (!bundlePath || fs::path(*bundlePath).extension() != ".appex" || file.isSystemSettingsAppex())
    return std::nullopt;

  // Sources in rising priority: the bundle name serves only if the localized display name is
  // empty, and a usable manifest name replaces either. A manifest that is missing, too large or
  // malformed leaves the earlier name in place.
  auto name = file.localizedBundleDisplayName().value_or("");
  if (name.empty()) name = file.bundleName().value_or("");

  const auto manifestText = readBundleFile(
      *bundlePath, fs::path("Contents") / "Resources" / "manifest.json", kMaxManifestBytes);
  if (manifestText) {
    try {
      const auto manifest = nlohmann::json::parse(*manifestText);
      const auto found = manifest.is_object() ? manifest.find("name") : manifest.end();
      if (manifest.is_object() && found != manifest.end() && found->is_string() &&
          !found->get_ref<const std::string&>().empty()) {
        // An unresolvable "__MSG_" name yields nothing here, so the raw placeholder never replaces
        // the name from the bundle.
        const auto resolved =
            resolveManifestExtensionName(found->get<std::string>(), manifest, *bundlePath);
        if (resolved && !resolved->empty()) name = *resolved;
      }
    } catch (const nlohmann::json::exception& error) {
      log_.info("Could not parse manifest.json for '{}': {}", *bundlePath, error.what());
    }
  }
  if (name.empty()) {
    log_.error("Cannot resolve Safari extension display name for '{}'", *bundlePath);
    return std::nullopt;
  }
  return name;
}

bool QELSafariExtensionSweep::isAcceptableLocale(std::string_view locale) {
  // Letters, digits, "_" and "-" are the only characters let through, so "pt_BR" and "zh-Hant"
  // pass while "../en" fails. This matters because the locale becomes a path component. The
  // pattern is compiled once, on first use.
  static const std::regex pattern("^[A-Za-z]{2,3}([_-][A-Za-z0-9]{2,8})*$",
                                  std::regex::ECMAScript | std::regex::optimize);
  // Short names only: the pattern is cheap, but outside text gets no chance to be long.
  return locale.size() <= 64 && std::regex_match(locale.begin(), locale.end(), pattern);
}

std::optional<std::string> QELSafariExtensionSweep::resolveManifestExtensionName(
    const std::string& name, const nlohmann::json& manifest, const std::string& bundlePath) const {
  // Nine is the prefix (6), the suffix (2) and a key of at least one character. The length check
  // also protects the subtraction below: "__MSG_" alone both starts and ends as required, and 6 -
  // 6 - 2 would wrap around.
  if (!name.starts_with(kMessagePrefix) || !name.ends_with(kMessageSuffix) || name.size() < 9)
    return name;
  // "__MSG_appName__" has 15 characters, so 15 - 6 - 2 = 7 are taken from position 6, giving
  // "appName".
  const auto key = name.substr(kMessagePrefix.size(),
                               name.size() - kMessagePrefix.size() - kMessageSuffix.size());

  std::vector<std::string> locales;
  if (const auto found = manifest.is_object() ? manifest.find("default_locale") : manifest.end();
      found != manifest.end() && found->is_string() &&
      !found->get_ref<const std::string&>().empty()) {
    const auto& locale = found->get_ref<const std::string&>();
    if (isAcceptableLocale(locale))
      locales.push_back(locale);
    else
      log_.info("Safari extension '{}' names a default_locale that is no locale name; using \"{}\"",
                bundlePath, kFallbackLocale);
  }
  // Keeps "en" from being read twice: "de" gives "de" then "en", while "en" gives just "en". The
  // empty test comes first because front() needs an element.
  if (locales.empty() || locales.front() != kFallbackLocale) locales.emplace_back(kFallbackLocale);

  for (const auto& locale : locales) {
    const auto text = readBundleFile(
        bundlePath, fs::path("Contents") / "Resources" / "_locales" / locale / "messages.json",
        kMaxCatalogBytes);
    if (!text) continue;
    // The catalogue's own order decides which of several keys differing in case counts.
    const auto catalogue = nlohmann::ordered_json::parse(*text, nullptr, false);
    // Parsing is told not to throw; malformed text gives a discarded value, which is no object, so
    // the next locale is tried.
    if (!catalogue.is_object()) continue;
    for (const auto& [entryKey, value] : catalogue.items()) {
      if (!equalsIgnoringCase(entryKey, key)) continue;
      // The first key that matches settles this catalogue. If its message is missing, empty or not
      // a string, the break below moves on to the next locale instead of trying a later key that
      // differs only in case.
      if (value.is_object()) {
        const auto message = value.find("message");
        if (message != value.end() && message->is_string() &&
            !message->get_ref<const std::string&>().empty())
          return message->get<std::string>();
      }
      break;
    }
  }
  log_.info("Could not resolve WebExtension name '{}' for '{}'", name, bundlePath);
  return std::nullopt;
}

}  // namespace qel
