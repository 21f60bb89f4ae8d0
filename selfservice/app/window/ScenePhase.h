#pragma once

#include <QWindow>

namespace wrenfield::shell {

// The window's phase as the application state sees it: active while the window is shown (the
// application in use), background while it is minimised or hidden.
enum class ScenePhase { active, background };

// X11 seldom tells an application that it is hidden, so the phase follows the window's own
// visibility.
inline ScenePhase scenePhaseFor(QWindow::Visibility visibility) {
  return visibility == QWindow::Hidden || visibility == QWindow::Minimized ? ScenePhase::background
                                                                           : ScenePhase::active;
}

}  // namespace wrenfield::shell
