#pragma once

#include <functional>

#include "selfservice/core/authorization/CredentialPrompt.h"

class QWidget;

namespace wrenfield::shell {

// The core's credential prompt as a window-modal dialog over the application's window: the
// name filled in with the application user's, a note after a refused try. The answer is given
// once, on the Qt thread (the main executor); the password leaves the dialog only inside the
// answered credentials, which wipe it when they go.
class DialogCredentialPrompt : public CredentialPrompt {
 public:
  // `window` answers the window the dialog belongs to (none: a dialog of its own).
  explicit DialogCredentialPrompt(std::function<QWidget*()> window) : window_(std::move(window)) {}

  void ask(const Request& request, Answer answer) override;

 private:
  std::function<QWidget*()> window_;
};

}  // namespace wrenfield::shell
