#pragma once

#include <chrono>

namespace authplugin {

// The plug-in's time limits, from the timing settings ("authorizationPluginAnswerWait",
// "authorizationPluginAcceptanceWait", seconds); without them the defaults hold.
struct AuthPluginSettings {
  // A request the enforcement service leaves unanswered this long gets the credential window.
  std::chrono::milliseconds answerTimeout{30000};
  // How long the listener waits for the enforcement service to connect back.
  std::chrono::milliseconds acceptanceWait{5000};

  static AuthPluginSettings load();
};

}  // namespace authplugin
