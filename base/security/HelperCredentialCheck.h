#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/security/CredentialCheck.h"
#include "platform/log/Logger.h"

namespace zv {

// The PAM conversation never runs in the daemon's threads (a module may fork, block or keep
// state in the process): each check starts the install folder's credential helper afresh, with
// fixed arguments, writes the name and password to its standard input (never its command line
// or environment) and reads its exit status. A helper that fails, dies or outlasts the time
// limit is a refusal, and so is a name or password holding a NUL, which would end its field.
class HelperCredentialCheck final : public CredentialCheck {
 public:
  static constexpr std::string_view kHelperName = "zvcredentialcheck";
  // {"pamFolder": "/etc/velmora/pam.d"}: the folder of the "velmora-agent" service, when not
  // the system's; root-owned, as the file that names it.
  static constexpr std::string_view kSettingsFile = "/etc/velmora/authorization.json";
  static constexpr std::string_view kPamService = "velmora-agent";

  // The helper's statuses.
  static constexpr int kGranted = 0;
  static constexpr int kRefused = 1;

  // Logs under the subsystem of the daemon that checks.
  explicit HelperCredentialCheck(std::string subsystem);

  Outcome check(const std::string& user, const std::string& password) override;

 private:
  std::optional<std::filesystem::path> pamFolder() const;

  platform::Logger logger_;
};

}  // namespace zv
