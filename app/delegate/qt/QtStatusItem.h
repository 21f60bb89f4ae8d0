#pragma once

#include <functional>
#include <memory>

#include "app/delegate/StatusItem.h"

class QMenu;
class QSystemTrayIcon;

namespace trelvan {

// The status item as a tray icon with its menu: "Wrenfield", the just-in-time admin item, a
// separator, "About Trelvan". Without a tray host it says so once and keeps the menu's state,
// so a host that comes later shows it right. Called on the main executor; drawn on the Qt thread.
class QtStatusItem : public StatusItem {
 public:
  // Each runs where the caller chose (the application posts them to the main executor).
  struct Actions {
    std::function<void()> openUtilityWindow;
    std::function<void()> toggleJITMode;
    std::function<void()> openAboutBox;
    std::function<void()> reopen;  // a click on the icon
  };

  explicit QtStatusItem(Actions actions);
  ~QtStatusItem() override;

  void show(const StatusMenu& menu) override;
  void remove() override;

  // On the Qt thread, for tests: the menu, and whether the icon is up.
  QMenu* menu() const;
  bool visible() const;

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
};

}  // namespace trelvan
