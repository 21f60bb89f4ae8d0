#include "selfservice/app/widgets/SecuredButton.h"

#include <QPointer>

#include "selfservice/app/widgets/Alert.h"
#include "selfservice/app/widgets/Beeper.h"
#include "selfservice/app/widgets/PlainText.h"

namespace wrenfield::shell {

void RefusalPresenter::present(const AuthButtonReaction& reaction) const {
  if (reaction.beep) beeper_.beep();
  if (reaction.alertTitle) showAlert(window_ ? window_() : nullptr, *reaction.alertTitle);
}

SecuredButton::SecuredButton(const std::string& title, AuthorizationProtocol& authorization,
                             const RefusalPresenter& refusals, std::function<void()> action,
                             QWidget* parent)
    : QPushButton(toQString(title), parent) {
  connect(this, &QPushButton::clicked, this, [this, &authorization, &refusals, action] {
    // A second press while the first one asks would ask twice. The screen may be gone when the
    // answer comes (the user moved on): then nothing runs.
    setEnabled(false);
    QPointer<SecuredButton> self(this);
    pressAuthButton(
        authorization,
        [self, action] {
          if (self && action) action();
        },
        [self, &refusals](const AuthButtonReaction& reaction) {
          if (!self) return;
          self->setEnabled(true);
          refusals.present(reaction);
        });
  });
}

}  // namespace wrenfield::shell
