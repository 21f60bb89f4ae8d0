#pragma once

#include <QPushButton>
#include <functional>
#include <string>

#include "selfservice/core/authorization/AuthButton.h"

namespace wrenfield::shell {

class Beeper;

// How the window answers a refused authorization: the beep, then a window-modal alert titled
// with the error's description. Shared by every secured button and the diagnostic logs toggle.
class RefusalPresenter {
 public:
  RefusalPresenter(Beeper& beeper, std::function<QWidget*()> window)
      : beeper_(beeper), window_(std::move(window)) {}
  void present(const AuthButtonReaction& reaction) const;

 private:
  Beeper& beeper_;
  std::function<QWidget*()> window_;
};

// A push button that asks for the agent's right and runs its action only once it is granted;
// a refusal is presented, and the action never runs.
class SecuredButton : public QPushButton {
 public:
  SecuredButton(const std::string& title, AuthorizationProtocol& authorization,
                const RefusalPresenter& refusals, std::function<void()> action,
                QWidget* parent = nullptr);
};

}  // namespace wrenfield::shell
