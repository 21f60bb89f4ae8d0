#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "localsecurity/accounts/GlobalPasswordPolicy.h"

// The machine's global password policy, from Linux's own settings under an account root:
//
//   etc/login.defs             PASS_MAX_DAYS x 1440  -> "maxMinutesUntilChangePassword"
//                              (99999 or negative: no limit)
//   etc/security/pwquality.conf minlen               -> "minChars"
//   etc/pam.d/common-password  pam_pwhistory.so remember=N -> "usingHistory"
//   etc/security/faillock.conf deny                  -> "maxFailedLoginAttempts"
//                              unlock_time / 60      -> "minutesUntilFailedLoginReset"
//
// The settings are kept by those key names as decimal texts, then turned into the policy's
// eight values as the management server reads them.
namespace zv::localsecurity::PasswordPolicySettings {

using Settings = std::map<std::string, std::string, std::less<>>;

// The settings found under the root; nothing without a login.defs (no policy at all). Each
// file is read only when it is a regular file of modest size, without waiting on anything
// else found at its path; a file that cannot be read contributes nothing.
std::optional<Settings> read(const std::filesystem::path& accountRoot);

// The readers of each file's text.
std::optional<std::string> loginDefsValue(std::string_view text, std::string_view key);
std::optional<std::string> keyValueSetting(std::string_view text, std::string_view key);
std::optional<std::string> pamModuleArgument(std::string_view text, std::string_view module,
                                             std::string_view argument);

// The policy of the settings: a value is a decimal 32-bit number with an optional sign, or
// absent. Minutes become seconds; a product beyond 32 bits saturates at 2147483647.
GlobalPasswordPolicy policyOf(const Settings& settings);

}  // namespace zv::localsecurity::PasswordPolicySettings
