#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/security/Certificate.h"

namespace trelvan {

// What a message window shows besides its message: the controls, bound to the controller's
// state. The view reflects every field each time the controller hands it a new state.
struct MessageWindowState {
  std::string title;
  std::string continueButtonTitle;
  bool isContinueEnabled = false;
  std::string secondaryButtonTitle;
  bool hideSecondaryButton = true;
  bool hideCancelButton = false;
  bool justificationEnabled = true;
  std::string reasonLabelText;
  bool justificationHidden = true;
  std::string justificationText;  // what the text field holds
  std::optional<std::string> failureMessage;
  bool floating = true;  // a floating panel; a sign-in lowers it to the normal window level
  std::optional<double> contentHeight;
};

// An alert, as a sheet on the panel or, for a sign-in error, a window of its own.
struct PanelAlert {
  enum class Style { warning, critical };
  std::string message;
  std::string informativeText;
  std::vector<std::string> buttons;
  Style style = Style::warning;
  bool sheet = true;
};

// The panel of one message window: the Qt application's window, or a recording panel in tests.
// Every call comes on the main executor.
class MessagePanel {
 public:
  virtual ~MessagePanel() = default;
  virtual void update(const MessageWindowState& state) = 0;
  // The HTML to render; links in it leave for the browser (MessageTemplate::decideNavigation).
  virtual void showHtml(const std::string& html) = 0;
  virtual void fadeIn() = 0;
  // Hides the panel; `faded` runs on the main executor when it is hidden.
  virtual void fadeOut(std::function<void()> faded) = 0;
  virtual void bringToFront() = 0;
  virtual void showAlert(const PanelAlert& alert, std::function<void()> dismissed) = 0;
  virtual void showCertificates(const std::vector<zv::Certificate>& chain,
                                std::function<void()> ended) = 0;
  virtual void close() = 0;
};

}  // namespace trelvan
