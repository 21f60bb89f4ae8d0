/*
 * Turns file events into changes to the execution controller's candidate table, where each entry
 * is keyed by a file name. processCandidate finds the controller and passes the event to the
 * handler for its kind, which first filters by path and process. A known candidate is then
 * changed, replaced or erased, and a new one is built from the event's process record and handed
 * to the controller. The table is shared, so it is read and changed only under its mutex, and that
 * mutex is released before queueCandidate is called. installerExited is the separate way in that
 * clears entries by pid.
 */
#include "extension/endpointsecurity/QELCandidateTracker.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/contracts/model/ContractValues.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/helpers/ProcessList.h"
#include "enforcement/policy/helpers/StringMatching.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

using platform::es::EventType;
using platform::es::FileRecord;
using platform::es::ProcessRecord;

// An empty path stays empty and never reaches SystemRoot, so callers can still test the result for
// emptiness.
std::string logical(const std::string& path) {
  return path.empty() ? path : platform::SystemRoot::logical(path).string();
}

// The component after the leading "/": "Applications" for "/Applications/Foo.app".
std::string secondComponent(const std::string& path) {
  // Iterating an absolute path yields "/" first, so the second element is the top folder. An empty
  // path or a bare "/" has no second element and gives an empty string.
  const std::filesystem::path p(path);
  auto part = p.begin();
  if (part == p.end() || ++part == p.end()) return {};
  return part->string();
}

// This is the table's key: "/Applications/Foo.app" gives "Foo.app". A path ending in a slash would
// give an empty name.
std::string candidateFileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

bool endsWith(const std::string& text, const char* suffix) {
  return ends_with(text.c_str(), suffix);
}

std::shared_ptr<QELCandidate> newCandidate(const std::string& name, std::int64_t type,
                                           const std::string& source, const ProcessRecord& process,
                                           std::uint64_t vnodeId) {
  auto candidate = std::make_shared<QELCandidate>();
  candidate->name = name;
  candidate->type = type;
  candidate->source = source;
  candidate->pid = process.pid;
  candidate->ppid = process.ppid;
  candidate->uid = process.euid;
  candidate->gid = process.egid;
  candidate->vnodeId = vnodeId;
  // The name is looked up by pid at this moment, while the ids above come from the event's own
  // record.
  candidate->processName = processName(process.pid);
  return candidate;
}

void queue(QELExecutionController& controller, std::shared_ptr<QELCandidate> candidate) {
  logMessage(kLogDebug, stdout, "Adding candidate {} - {} to candidates.", candidate->description(),
             candidate->processName);
  // The move comes last because the log line above still reads the candidate.
  controller.queueCandidate(std::move(candidate));
}

// The identity of the moved item: after the fact its old name is gone, so the new one is read.
std::uint64_t identityOf(const FileRecord& record, const std::string& fallbackPath) {
  // An inode of 0 means the record carries no identity, and only then is the file system asked.
  if (record.inode != 0) return record.vnodeId();
  struct stat status {};
  // 0 also serves as the result when the identity cannot be told, so it must not be taken for a
  // real file.
  if (fallbackPath.empty() || ::stat(fallbackPath.c_str(), &status) != 0) return 0;
  // The device's low 32 bits go in the upper half and the inode below: device 0x10 with inode 0x2a
  // gives 0x100000002a.
  return (static_cast<std::uint64_t>(status.st_dev) & 0xffffffffu) << 32 | status.st_ino;
}

void rename(QELExecutionController& controller, const platform::es::Message& message,
            const platform::es::RenameEvent& event, int type) {
  const auto& source = event.source.path;
  const auto logicalSource = logical(source);
  // Either condition is enough to go on: "/Applications/Foo" passes by its folder and
  // "/Users/a/Foo.app" by its suffix.
  if (secondComponent(logicalSource) != "Applications" && !endsWith(logicalSource, ".app")) return;
  const bool existing =
      event.destinationKind == platform::es::RenameEvent::DestinationKind::ExistingFile;
  const auto destination = existing ? event.existingFile.path : event.directory.path;
  const auto logicalDestination = logical(destination);
  logMessage(kLogDebug, stdout, "AUTH_RENAME '{}'->'{}' ({}).", source, destination,
             existing ? 0 : 1);
  const auto& process = message.process();
  // For an existing file the destination is already the full path. Otherwise it is only the
  // folder, so "/Applications" and the new name "Foo.app" are joined to "/Applications/Foo.app".
  const auto moved =
      existing ? destination : (std::filesystem::path(destination) / event.newName).string();
  // Worked out before the lock is taken, since it may have to call stat.
  const auto identity = identityOf(event.source, moved);
  // The event comes after the move: the old path is gone and the bundle lies at its new one,
  // which is what an evaluation must read. The key stays the name the item was moved under.
  const auto name = candidateFileName(source);
  {
    auto& candidates = controller.candidates();
    std::lock_guard lock(candidates.mutex);
    const auto found = candidates.value.find(name);
    // A key holding a null candidate counts as not found here, and the move is then treated as
    // that of a new item.
    if (found != candidates.value.end() && found->second) {
      auto& held = *found->second;
      logMessage(kLogDebug, stdout, "AUTH_RENAME existing candidate {}' - {}.", held.source,
                 held.processName);
      // A known candidate follows its item wherever it goes: the destination is not checked until
      // after this block returns. Everything but the name is overwritten, so the key still
      // matches.
      held.source = moved;
      held.processName = processName(process.pid);
      held.type = type;
      held.pid = process.pid;
      held.ppid = process.ppid;
      held.uid = process.euid;
      held.gid = process.egid;
      held.vnodeId = identity;
      return;
    }
  }
  // Only an unknown item needs a fitting destination. Moved under a new name, the destination is
  // the receiving folder, so "/Users/a/.Trash" passes by its last component and
  // "/Applications/Utilities" by its top folder.
  if (candidateFileName(logicalDestination) != ".Trash" &&
      secondComponent(logicalDestination) != "Applications")
    return;
  auto candidate = newCandidate(name, type, moved, process, identity);
  logMessage(kLogDebug, stdout, "AUTH_RENAME candidate: {} - {}.", candidate->description(),
             candidate->processName);
  queue(controller, std::move(candidate));
}

void unlink(QELExecutionController& controller, const platform::es::UnlinkEvent& event) {
  const auto parent = logical(event.parentDirectory.path);
  const auto target = logical(event.target.path);
  if (target.empty()) return;
  // A bundle removed straight from the applications folder keeps its candidate.
  if (candidateFileName(parent) == "Applications" && endsWith(target, ".app")) return;
  // What remains is an item lying directly in a trash folder or a bundle elsewhere. Deleting a
  // file inside a bundle, such as "Foo.app/Contents/Info.plist", stops here.
  if (candidateFileName(parent) != ".Trash" && !endsWith(target, ".app")) return;
  logMessage(kLogDebug, stdout, "AUTH_UNLINK - target '{}'", target);
  auto& candidates = controller.candidates();
  std::lock_guard lock(candidates.mutex);
  logMessage(kLogDebug, stdout, "Removing AUTH_UNLINK candidate {}'.", candidateFileName(target));
  // Matched by file name alone, without comparing the candidate's source; erasing an absent key
  // does nothing.
  candidates.value.erase(candidateFileName(target));
}

void open(QELExecutionController& controller, const platform::es::Message& message,
          const platform::es::OpenEvent& event) {
  const auto& path = event.file.path;
  // Only regular files count, so a package that is a directory is passed over.
  if ((event.file.mode & S_IFMT) != S_IFREG) return;
  if (!endsWith(path, ".pkg") && !endsWith(path, ".mpkg")) return;
  const auto& process = message.process();
  const auto& executable = process.executable.path;
  logMessage(kLogDebug, stdout, "NOTIFY_OPEN: path={} exec={}", path, executable);
  // The slash makes the whole file name count: "/usr/sbin/installer" passes, "/opt/myinstaller"
  // does not.
  if (!endsWith(executable, "/installer")) return;
  const auto opened = newCandidate(candidateFileName(path), QELCandidate::kTypePackage, path,
                                   process, event.file.vnodeId());
  // Package opens go through this controller call rather than queueCandidate, and the handler
  // itself never touches the table.
  controller.recordInstallerPackageCandidate(*opened, false, "NOTIFY_OPEN");
}

void create(QELExecutionController& controller, const platform::es::Message& message,
            const platform::es::CreateEvent& event) {
  const auto folder = logical(event.directory.path);
  if (!source_targets(folder.c_str(), "/Applications") && !endsWith(event.newName, ".app")) return;
  const auto& process = message.process();
  std::shared_ptr<QELCandidate> updated;
  {
    auto& candidates = controller.candidates();
    std::lock_guard lock(candidates.mutex);
    const auto found = candidates.value.find(event.newName);
    // A creation never starts a candidate; it only reassigns one already known by that name.
    if (found == candidates.value.end() || !found->second) return;
    const auto& held = *found->second;
    logMessage(kLogDebug, stdout, "Found candidate for '{}'; app name '{}', path name '{}'.",
               event.newName, held.name, held.source);
    if (held.pid == process.pid) return;
    logMessage(kLogDebug, stdout, "Updating candidate pid '{}' for path '{}'; app name '{}'.",
               held.pid, held.source, held.name);
    // The change is made on a copy, so the held candidate stays as it was until the copy is queued
    // below, once the mutex is free. Only the pid and process name differ; the other fields carry
    // over.
    updated = std::make_shared<QELCandidate>(held);
    updated->pid = process.pid;
    updated->processName = processName(process.pid);
    logMessage(kLogDebug, stdout,
               "Updated candidate pid '{}' for path '{}'; app name '{}'; process name '{}'.",
               updated->pid, updated->source, updated->name, updated->processName);
  }
  controller.queueCandidate(std::move(updated));
}

void readdir(QELExecutionController& controller, const platform::es::Message& message,
             const platform::es::ReaddirEvent& event, int type) {
  const auto& directory = event.target.path;
  const auto logicalDirectory = logical(directory);
  // The listed directory must be the bundle itself: "/Applications/Foo.app" passes, its "Contents"
  // folder does not.
  if (std::filesystem::path(logicalDirectory).extension() != ".app") return;
  const auto reader = candidateFileName(message.process().executable.path);
  if (reader != "Finder" && reader != "DesktopServicesHelper" && reader != "lsd") return;
  // Bundles under "/System", such as "/System/Applications/Mail.app", are never tracked from a
  // listing.
  if (secondComponent(logicalDirectory) == "System") return;
  const auto& process = message.process();
  const auto name = candidateFileName(directory);
  {
    auto& candidates = controller.candidates();
    std::lock_guard lock(candidates.mutex);
    const auto found = candidates.value.find(name);
    if (found != candidates.value.end() && found->second) {
      auto& held = *found->second;
      // Paths differing only in letter case count as the same, so a repeated listing by the same
      // process changes nothing.
      if (zv::unicodeLowercase(held.source) == zv::unicodeLowercase(directory) &&
          held.pid == process.pid)
        return;
      logMessage(kLogDebug, stdout,
                 "Updating tracked candidate path {{{}}}; app name {{{}}}; pid {{{}}}.",
                 held.source, held.name, held.pid);
      held.source = directory;
      held.pid = process.pid;
      logMessage(kLogDebug, stdout,
                 "Updated tracked candidate path {{{}}}; app name {{{}}}; pid {{{}}}.", held.source,
                 held.name, held.pid);
      // An updated candidate is not queued again; only a name without one reaches the queue call
      // below.
      return;
    }
  }
  auto candidate = newCandidate(name, type, directory, process, event.target.vnodeId());
  logMessage(kLogDebug, stdout, "NOTIFY_READDIR candidate: {} - {}.", candidate->description(),
             candidate->processName);
  queue(controller, std::move(candidate));
}

}  // namespace

void QELCandidateTracker::processCandidate(const platform::es::MessageRef& message, int type) {
  if (!message) return;
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    logMessage(kLogError, stderr, "Execution controller is nil.");
    return;
  }
  switch (message->eventType()) {
    case EventType::AuthRename:
      // The payload is asked for by type and may be null, in which case the event is dropped. The
      // same holds for the cases below.
      if (const auto* event = message->get<platform::es::RenameEvent>())
        rename(*controller, *message, *event, type);
      return;
    case EventType::AuthUnlink:
      if (const auto* event = message->get<platform::es::UnlinkEvent>())
        unlink(*controller, *event);
      return;
    case EventType::NotifyOpen:
      if (const auto* event = message->get<platform::es::OpenEvent>())
        open(*controller, *message, *event);
      return;
    case EventType::AuthCreate:
      if (const auto* event = message->get<platform::es::CreateEvent>())
        create(*controller, *message, *event);
      return;
    case EventType::NotifyReaddir:
      if (const auto* event = message->get<platform::es::ReaddirEvent>())
        readdir(*controller, *message, *event, type);
      return;
    // Other kinds, NotifyExit among them, change nothing here; exits are dealt with by
    // installerExited.
    default:
      return;
  }
}

void QELCandidateTracker::installerExited(pid_t pid) {
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    logMessage(kLogError, stderr, "Execution controller is nil.");
    return;
  }
  {
    auto& candidates = controller->candidates();
    std::lock_guard lock(candidates.mutex);
    // Keys are gathered first because erasing from the table inside the loop would invalidate the
    // iterator it runs on.
    std::vector<std::string> keys;
    for (const auto& [key, candidate] : candidates.value) {
      if (!candidate || candidate->pid != pid) continue;
      logMessage(kLogDebug, stdout, "Removing candidate '{}' on NOTIFY_EXIT.", key);
      keys.push_back(key);
      // The current package is cleared only when a candidate of this pid was found, and the call
      // runs with the table's mutex held.
      controller->setCurrentPKG("");
    }
    for (const auto& key : keys) candidates.value.erase(key);
  }
  // Runs even when no candidate matched, since pending installs are looked up by pid on their own,
  // and after the mutex is released.
  controller->clearPendingInstallsForPid(pid);
}

}  // namespace qel
