#pragma once

#include <QPointer>
#include <QPushButton>
#include <memory>

#include "selfservice/app/widgets/CommandProgressDialog.h"
#include "selfservice/core/screens/command/CommandButton.h"

namespace wrenfield::shell {

// Keeps a progress sheet in step with a model's state: opened (owned by `owner`, window-modal)
// while the model shows it, filled once its output is there, dismissed when it goes. The
// sheet's buttons call `cancel`.
void syncProgressSheet(QPointer<CommandProgressDialog>& sheet, QWidget* owner, bool shown,
                       const ProgressDialogLook& look, std::function<void()> cancel);

// A command button: the core's model decides, this draws it. A press asks for the right; once
// granted the progress sheet opens over the window while the command runs and shows its output
// until "Close". The button is disabled while it asks, and whenever its owner disallows it.
class QtCommandButton : public QPushButton {
 public:
  QtCommandButton(CommandButton::Description description, AuthorizedPress authorize,
                  QWidget* parent = nullptr);
  ~QtCommandButton() override;

  void setAllowed(bool allowed);
  CommandButton& model() const { return *model_; }
  CommandProgressDialog* dialog() const { return dialog_; }

 private:
  void refresh();

  std::shared_ptr<CommandButton> model_;
  QPointer<CommandProgressDialog> dialog_;
  bool allowed_ = true;
};

}  // namespace wrenfield::shell
