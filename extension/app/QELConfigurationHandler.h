#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace qel {

// What the enforcement service does when the agent configuration file changes, given the file
// watcher's event flags. A change of contents (or the watch's start) reloads the configuration,
// forgets every cached launch answer and lets the authorization rules follow the new policies.
// A change of attributes alone reloads nothing: it puts the file's owner and mode back to
// root:root 0644 when they differ. That repair goes through a descriptor opened without following
// a link, and only for a regular file, so that a link or another kind of file at that name never
// has its target changed; it is logged and left alone.
class QELConfigurationHandler {
 public:
  struct Actions {
    std::function<bool()> reloadConfigData;
    std::function<bool()> flushCache;
    std::function<void()> processPolicies;
  };

  // The attribute-change bit of the watcher's flags.
  static constexpr std::uint32_t kAttributesChanged = 0x8;

  QELConfigurationHandler(std::filesystem::path file, Actions actions);

  void operator()(std::uint32_t flags) const;

 private:
  void repairOwnerAndMode() const;

  std::filesystem::path file_;
  Actions actions_;
};

}  // namespace qel
