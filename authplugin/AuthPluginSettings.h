#pragma once

#include <chrono>

namespace authplugin {

// The plug-in's time limits, from "authorization.json" in the settings folder of the system
// root ("answerTimeout", "acceptanceWait", seconds); a missing or unusable file keeps the
// defaults.
struct AuthPluginSettings {
  // A request the enforcement service leaves unanswered this long gets the credential window.
  std::chrono::milliseconds answerTimeout{30000};
  // How long the listener waits for the enforcement service to connect back.
  std::chrono::milliseconds acceptanceWait{5000};

  static AuthPluginSettings load();
};

}  // namespace authplugin
