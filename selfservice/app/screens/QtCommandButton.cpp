/*
 * Ties a push button and its progress sheet to a CommandButton model. A click only calls press();
 * the model reports changes through its callback, and refresh() then updates the button and the
 * sheet. The owner's setAllowed() takes the same path.
 */
#include "selfservice/app/screens/QtCommandButton.h"

#include "selfservice/app/widgets/PlainText.h"

namespace wrenfield::shell {

QtCommandButton::QtCommandButton(CommandButton::Description description, AuthorizedPress authorize,
                                 QWidget* parent)
    : QPushButton(toQString(description.title), parent),
      model_(CommandButton::create(std::move(description), std::move(authorize))) {
  QPointer<QtCommandButton> self(this);
  model_->setOnChange([self] {
    if (self) self->refresh();
  });
  connect(this, &QPushButton::clicked, this, [this] { model_->press(); });
}

// The sheet's cancel action shares the model, which may therefore outlive the button, so the
// callback is removed here.
QtCommandButton::~QtCommandButton() { model_->setOnChange(nullptr); }

void QtCommandButton::setAllowed(bool allowed) {
  allowed_ = allowed;
  refresh();
}

void syncProgressSheet(QPointer<CommandProgressDialog>& sheet, QWidget* owner, bool shown,
                       const ProgressDialogLook& look, std::function<void()> cancel) {
  if (!shown) {
    if (sheet) sheet->dismiss();
    return;
  }
  if (!sheet) {
    // The sheet belongs to its button, so it goes with the screen.
    sheet = new CommandProgressDialog(owner, look.title, std::move(cancel));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
  }
  // A finished sheet keeps its output; later refreshes leave it alone.
  if (look.details && !sheet->finished()) sheet->setOutput(*look.details);
}

void QtCommandButton::refresh() {
  setEnabled(allowed_ && model_->buttonEnabled());
  syncProgressSheet(dialog_, this, model_->dialogShown(), model_->dialog(),
                    [model = model_] { model->cancel(); });
}

}  // namespace wrenfield::shell
