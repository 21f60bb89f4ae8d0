/*
 * Builds the link's two waits from named timing settings, passing the struct's initial values, 2.0
 * and 1.0 seconds, along.
 */
#include "selfservice/core/link/LinkSettings.h"

#include "base/config/settings/TimingSettings.h"

namespace wrenfield {

LinkSettings LinkSettings::fromSettings() {
  LinkSettings defaults;
  return {zv::TimingSettings::seconds("wrenfieldLinkAcceptanceWait", defaults.acceptanceWait),
          zv::TimingSettings::seconds("wrenfieldLinkRetryDelay", defaults.retryDelay)};
}

}  // namespace wrenfield
