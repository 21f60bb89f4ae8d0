/*
 * Keeps scripted results by name and serves them through the same two steps as a real source,
 * keys() and then value(). One lock covers both maps.
 */
#include "platform/system/scripted/ScriptedSysctlSource.h"

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {
// The top level of the key paths given to names the layer does not know.
constexpr std::int32_t kScriptedLevel = 100;
}  // namespace

void ScriptedSysctlSource::set(const std::string& name, std::expected<std::string, int> value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(name, std::move(value));
  // A name without a known path gets the next free number: the first is {100, 0}, the second {100,
  // 1}. Entries are never removed, so paths stay unique, and setting a name again keeps its path.
  if (!knownKeyPath(name) && !ownKeys_.contains(name))
    ownKeys_.emplace(name, KeyPath{kScriptedLevel, static_cast<std::int32_t>(ownKeys_.size())});
}

void ScriptedSysctlSource::setString(const std::string& name, std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\0');
  set(name, std::move(bytes));
}

std::expected<SysctlSource::KeyPath, int> ScriptedSysctlSource::keys(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!values_.contains(name)) return std::unexpected(ENOENT);
  if (auto known = knownKeyPath(name)) return std::move(*known);
  // The entry is there: set() added one for each stored name that has no known path.
  return ownKeys_.find(name)->second;
}

std::expected<std::string, int> ScriptedSysctlSource::value(std::span<const std::int32_t> keys) {
  std::lock_guard lock(mutex_);
  std::string name;
  if (const auto known = knownName(keys)) {
    name = *known;
  } else {
    const auto own = std::ranges::find_if(
        ownKeys_, [&](const auto& entry) { return std::ranges::equal(entry.second, keys); });
    if (own == ownKeys_.end()) return std::unexpected(ENOENT);
    name = own->first;
  }
  // A known name has its key path even when the test gave it no value, so this can still miss.
  const auto found = values_.find(name);
  if (found == values_.end()) return std::unexpected(ENOENT);
  return found->second;
}

}  // namespace platform
