#pragma once

#include <QWidget>
#include <functional>

#include "selfservice/app/screens/CoreCalls.h"
#include "selfservice/app/widgets/Beeper.h"
#include "selfservice/app/widgets/SecuredButton.h"
#include "selfservice/core/state/AppState.h"
#include "selfservice/core/text/DisplayLocale.h"

namespace wrenfield::shell {

// What every screen is built with: the core's state, the daemon calls, how refusals are shown
// and the locale dates and numbers are written in. Everything lives as long as the shell.
struct ShellContext {
  MainExecutor main;
  AgentInfo& agentInfo;
  AppState& appState;
  const CoreCalls& core;
  const RefusalPresenter& refusals;
  Beeper& beeper;
  DisplayLocale locale;

  // Asks for the right as a secured button does: a refusal is presented here, and the answer
  // says only whether the right was granted.
  AuthorizedPress authorizedPress() const {
    return [this](Completion<bool> granted) {
      pressAuthButton(appState, nullptr, [this, granted](const AuthButtonReaction& reaction) {
        refusals.present(reaction);
        granted(reaction.runAction);
      });
    };
  }
};

}  // namespace wrenfield::shell
