#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/DesktopAutomation.h"

namespace platform::ui {

// Records what is asked of the desktop. A settings application "runs" while settingsRunning is
// set: asked to quit, it keeps running until quitSettings() reports the quit.
class RecordingDesktopAutomation final : public DesktopAutomation {
 public:
  bool terminateSettingsApplication(std::function<void()> onQuit) override;
  bool openSettingsPane(const std::string& url) override;
  void closeCannotOpenDialog() override;

  void setSettingsRunning(bool running);
  // The settings application asked to quit has quit: its observer runs on this thread.
  void quitSettings();
  // Each request as a line: "terminate", "open <url>", "close dialog".
  std::vector<std::string> calls() const;
  // Whether a pane opens when asked.
  void setPanesOpen(bool open);

 private:
  mutable std::mutex mutex_;
  bool settingsRunning_ = false;
  bool panesOpen_ = true;
  std::function<void()> onQuit_;
  std::vector<std::string> calls_;
};

}  // namespace platform::ui
