#pragma once

#include <functional>
#include <string>

namespace platform::ui {

// What the user application asks of the desktop beyond its own windows, where the platform lets
// it drive other applications: the settings application (asked to quit, then opened at one of
// its panes by the pane's URL text) and the dialog in which the desktop reports that a refused
// application cannot be opened. Linux desktops offer none of it: LinuxDesktopAutomation finds
// no settings application to quit, opens no pane and closes no dialog, each with a log line.
// Tests use RecordingDesktopAutomation.
class DesktopAutomation {
 public:
  virtual ~DesktopAutomation() = default;
  // Asks the running settings application to quit; onQuit runs once it has, on any thread.
  // False when none runs, and onQuit never runs.
  virtual bool terminateSettingsApplication(std::function<void()> onQuit) = 0;
  // Opens the settings pane that the URL text names; whether it opened.
  virtual bool openSettingsPane(const std::string& url) = 0;
  // Closes the dialog that reports that a refused application cannot be opened.
  virtual void closeCannotOpenDialog() = 0;
};

}  // namespace platform::ui
