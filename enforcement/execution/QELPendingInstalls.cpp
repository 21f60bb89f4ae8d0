/*
 * Keeps the installs that wait for elevation or for the user's answer in one vector behind one
 * mutex, which every method holds from start to end. The mutex is not recursive, so these methods
 * must not call one another. snapshot() hands out entries with fresh event objects, so
 * setResponse() and remove() find the held entry by its shared process record and evaluation plus
 * the event's idx.
 */
#include "enforcement/execution/QELPendingInstalls.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace qel {
namespace {

std::string lowered(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Tests both pointers first, so an entry without a process record or event never matches;
// findElevated() relies on this before it reads the event's path.
bool isElevatedInstallOf(const QELEventResult& entry, std::int32_t pid) {
  return entry.procInfo && entry.procInfo->pid == pid && entry.event &&
         entry.event->installWillBeElevated();
}

}  // namespace

void QELPendingInstalls::add(QELEventResult entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

bool QELPendingInstalls::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

std::vector<QELEventResult> QELPendingInstalls::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<QELEventResult> copies;
  for (const auto& entry : entries_) {
    auto copy = entry;
    // Copying the entry copies only pointers; without a new event, a later setResponse() would
    // change what the snapshot's holder is reading.
    if (copy.event) copy.event = std::make_shared<QELStoredEvent>(*entry.event);
    copies.push_back(std::move(copy));
  }
  return copies;
}

bool QELPendingInstalls::setResponse(const QELEventResult& entry, std::int64_t response) {
  std::lock_guard lock(mutex_);
  for (auto& held : entries_)
    if (held.procInfo == entry.procInfo && held.result == entry.result && held.event &&
        entry.event && held.event->idx == entry.event->idx) {
      held.event->response = response;
      return true;
    }
  return false;
}

bool QELPendingInstalls::remove(const QELEventResult& entry) {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(entries_, [&](const QELEventResult& held) {
    return held.procInfo == entry.procInfo && held.result == entry.result && held.event &&
           entry.event && held.event->idx == entry.event->idx;
  });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

std::optional<QELEventResult> QELPendingInstalls::findElevated(const std::string& packageName,
                                                               std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  const auto wanted = lowered(packageName);
  for (const auto& entry : entries_) {
    if (!isElevatedInstallOf(entry, pid)) continue;
    // A path "/tmp/Tool.pkg" matches the package name "tool.PKG"; a missing path gives an empty
    // file name.
    const auto file = std::filesystem::path(entry.event->filePath.value_or("")).filename();
    if (lowered(file.string()) == wanted) return entry;
  }
  return std::nullopt;
}

std::size_t QELPendingInstalls::clearElevated(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  return std::erase_if(
      entries_, [&](const QELEventResult& entry) { return isElevatedInstallOf(entry, pid); });
}

}  // namespace qel
