/*
 * Stands in for the desktop in tests: requests are logged as text lines and answered from two
 * switches, whether settings runs and whether panes open. One mutex guards all of it.
 */
#include "platform/ui/RecordingDesktopAutomation.h"

#include <utility>

namespace platform::ui {

bool RecordingDesktopAutomation::terminateSettingsApplication(std::function<void()> onQuit) {
  std::lock_guard lock(mutex_);
  // Logged before the check, so a request made while no settings application runs shows up too.
  calls_.push_back("terminate");
  if (!settingsRunning_) return false;
  onQuit_ = std::move(onQuit);
  return true;
}

bool RecordingDesktopAutomation::openSettingsPane(const std::string& url) {
  std::lock_guard lock(mutex_);
  calls_.push_back("open " + url);
  return panesOpen_;
}

void RecordingDesktopAutomation::closeCannotOpenDialog() {
  std::lock_guard lock(mutex_);
  calls_.push_back("close dialog");
}

void RecordingDesktopAutomation::setSettingsRunning(bool running) {
  std::lock_guard lock(mutex_);
  settingsRunning_ = running;
}

void RecordingDesktopAutomation::quitSettings() {
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    settingsRunning_ = false;
    // Taken out under the lock but run after it, so the observer may call back into this object
    // without deadlock; a second quit finds nothing to run.
    observer = std::exchange(onQuit_, nullptr);
  }
  if (observer) observer();
}

std::vector<std::string> RecordingDesktopAutomation::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingDesktopAutomation::setPanesOpen(bool open) {
  std::lock_guard lock(mutex_);
  panesOpen_ = open;
}

}  // namespace platform::ui
