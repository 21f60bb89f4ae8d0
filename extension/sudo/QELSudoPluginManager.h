#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "extension/sudo/QELSudoPluginItemEntry.h"
#include "platform/plist/PropertyList.h"

namespace qel {

// Who was recently validated for which sudo policy item, so that the sudo plug-in does not
// prompt a user again within the item's window. Kept in memory and in "sudo-validation.plist"
// in the agent directory (a dictionary from policy item id to {"promptDelay", "userValidMap"}),
// which is read once at construction and rewritten whole, atomically, after every change.
// Expired dates stay until the user is invalidated. The file is 0600 root, read without
// following a link and only up to a size cap; one that cannot be read gives an empty store
// ("starting empty" in the log). A failed write is logged and memory keeps the change, so the
// next change writes the whole state again. Every operation may come from any thread.
class QELSudoPluginManager {
 public:
  using Clock = std::chrono::system_clock;
  struct Options {
    std::function<Clock::time_point()> clock = Clock::now;
  };

  static constexpr std::string_view kFileName = "sudo-validation.plist";
  static constexpr std::uintmax_t kMaxFileBytes = 4 << 20;

  // The file in the agent directory under the system root.
  static std::filesystem::path defaultPath();

  explicit QELSudoPluginManager(std::filesystem::path path, Options options);
  explicit QELSudoPluginManager(std::filesystem::path path = defaultPath())
      : QELSudoPluginManager(std::move(path), Options{}) {}
  QELSudoPluginManager(const QELSudoPluginManager&) = delete;
  QELSudoPluginManager& operator=(const QELSudoPluginManager&) = delete;

  // True only while the user's end of validity for the item lies strictly in the future.
  bool isUserValidated(const std::string& user, const std::string& itemId) const;
  // The user is valid for the duration from now; a new item takes the duration as its window,
  // an existing one keeps its own.
  void validateUser(const std::string& user, const std::string& itemId, double duration);
  void invalidateUser(const std::string& user);
  void invalidateUser(const std::string& user, const std::string& itemId);
  // Renews, with each item's own window, every validity the user has, expired or not.
  void revalidateUser(const std::string& user);
  void removeEntriesForItemId(const std::string& itemId);

  platform::PlistValue propertyListRepresentation() const;
  std::expected<void, std::string> writeToDisk() const;
  // Writes, logging a failure.
  bool save() const;

 private:
  Clock::time_point endFromNow(double seconds) const;

  std::filesystem::path fileLocation_;
  Options options_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, QELSudoPluginItemEntry> itemMap_;
};

}  // namespace qel
