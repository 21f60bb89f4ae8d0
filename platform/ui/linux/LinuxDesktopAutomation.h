#pragma once

#include "platform/log/Logger.h"
#include "platform/ui/DesktopAutomation.h"

namespace platform::ui {

// Linux desktops have no settings application that another program can ask to quit or open at
// a pane, and a launch the agent refuses shows no dialog of the desktop's own: each request is
// a log line and changes nothing.
class LinuxDesktopAutomation final : public DesktopAutomation {
 public:
  bool terminateSettingsApplication(std::function<void()> onQuit) override;
  bool openSettingsPane(const std::string& url) override;
  void closeCannotOpenDialog() override;

 private:
  Logger log_{"com.velmora.qel", "desktop"};
};

}  // namespace platform::ui
