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

QtCommandButton::~QtCommandButton() { model_->setOnChange(nullptr); }

void QtCommandButton::setAllowed(bool allowed) {
  allowed_ = allowed;
  refresh();
}

void QtCommandButton::refresh() {
  setEnabled(allowed_ && model_->buttonEnabled());
  if (!model_->dialogShown()) {
    if (dialog_) dialog_->dismiss();
    return;
  }
  const auto look = model_->dialog();
  if (!dialog_) {
    // The sheet belongs to the button, so it goes with the screen.
    dialog_ = new CommandProgressDialog(this, look.title, [model = model_] { model->cancel(); });
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    dialog_->open();
  }
  if (look.details && !dialog_->finished()) dialog_->setOutput(*look.details);
}

}  // namespace wrenfield::shell
