/*
 * Turns the timing settings, given in seconds, into the millisecond limits used for the answer
 * timer and the listener.
 */
#include "authplugin/AuthPluginSettings.h"

#include "base/config/settings/TimingSettings.h"

namespace authplugin {
namespace {

// The caller passes the field's default as `value`, which serves as the fallback. The cast drops
// fractions below a millisecond.
std::chrono::milliseconds readSeconds(std::string_view key, std::chrono::milliseconds value) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      zv::TimingSettings::seconds(key, value));
}

}  // namespace

AuthPluginSettings AuthPluginSettings::load() {
  AuthPluginSettings settings;
  settings.answerTimeout = readSeconds("authorizationPluginAnswerWait", settings.answerTimeout);
  settings.acceptanceWait =
      readSeconds("authorizationPluginAcceptanceWait", settings.acceptanceWait);
  return settings;
}

}  // namespace authplugin
