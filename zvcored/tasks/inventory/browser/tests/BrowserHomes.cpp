#include "zvcored/tasks/inventory/browser/tests/BrowserHomes.h"

#include "platform/process/CommandRunner.h"
#include "testing/support/Locations.h"
#include "testing/support/SharedFixtureFolder.h"

namespace browser_tests {

std::optional<fs::path> realBrowserProfiles() {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/firefox-esr")) return std::nullopt;
  // The browsers take seconds to start, so their profiles are made once per build folder.
  const auto folder =
      testing_support::sharedFixtureFolder("browserprofiles", [](const fs::path& to) {
        const auto script =
            testing_support::sourceDirectory() / "testing/browserprofiles/make-real-profiles.sh";
        const auto made = platform::runCommand({script.string(), to.string()},
                                               {.timeout = std::chrono::minutes(8)});
        if (!made || !made->exitedWith(0))
          throw std::runtime_error("make-real-profiles.sh failed: " +
                                   (made ? made->standardError : made.error()));
      });
  // The script fails unless both browsers wrote their extension: with both installed, a folder
  // without them is a fault of the fixture, never a reason to skip.
  if (!fs::exists(folder / "chromium/Default/Extensions") || !fs::exists(folder / "firefox"))
    throw std::runtime_error(folder.string() + " lacks a browser's profile: remove it to make it again");
  return folder;
}

}  // namespace browser_tests
