#pragma once

#include <optional>
#include <string>

namespace trelvan {

// What the status item's menu shows besides its fixed items ("Wrenfield", "About Trelvan").
struct StatusMenu {
  std::string jitTitle;
  bool jitEnabled = true;
  std::optional<std::string> tooltip;
  friend bool operator==(const StatusMenu&, const StatusMenu&) = default;
};

// The status item in the desktop's tray: the Qt application's tray icon, or a recording item in
// tests. Called on the main executor.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Shows the item with its menu, or brings the shown one up to date.
  virtual void show(const StatusMenu& menu) = 0;
  virtual void remove() = 0;
};

}  // namespace trelvan
