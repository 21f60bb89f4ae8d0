/*
 * Accepts or refuses a user name and password by running a helper program once per check and
 * judging its exit status. check builds the command line, adding a PAM folder when pamFolder finds
 * an acceptable one in the settings file, passes both fields on standard input and maps the
 * outcome. A run that can't start, times out or ends with an unexpected status is logged and
 * refused.
 */
#include "base/security/HelperCredentialCheck.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/config/settings/TimingSettings.h"
#include "platform/files/SettingsFile.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

constexpr auto kDefaultTimeLimit = std::chrono::seconds(30);

// Owned by this process's user (root on an installation) and changeable by nobody else.
bool onlyWeCanChange(const std::filesystem::path& path) {
  struct stat status {};
  // lstat judges a symbolic link itself, not its target. On Linux a link's mode is 0777, so a link
  // is turned down here, as is a path that doesn't exist.
  return ::lstat(path.c_str(), &status) == 0 && status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Wipes the input once the run is over, whatever way it ends.
struct WipedInput {
  std::string text;
  ~WipedInput() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

HelperCredentialCheck::HelperCredentialCheck(std::string subsystem)
    : logger_(std::move(subsystem), "authorization") {}

std::optional<std::filesystem::path> HelperCredentialCheck::pamFolder() const {
  const auto settings = platform::SettingsFile::read(platform::SystemRoot::resolve(kSettingsFile));
  if (settings.failure)
    platform::reportUnusableSettings(settings, "the system's PAM folder is used");
  platform::reportUnknownSettings(settings, {"pamFolder"});
  const auto folder = platform::settingsText(
      settings, "pamFolder", "an absolute folder only root can change",
      [](const std::string& path) {
        // The folder and the service file in it must both pass. A relative path is rejected before
        // lstat could resolve it against the working directory.
        return std::filesystem::path(path).is_absolute() && onlyWeCanChange(path) &&
               onlyWeCanChange(std::filesystem::path(path) / kPamService);
      },
      "of the system");
  // With no folder, check leaves out the --pam-folder argument.
  if (!folder) return std::nullopt;
  return std::filesystem::path(*folder);
}

CredentialCheck::Outcome HelperCredentialCheck::check(const std::string& user,
                                                      const std::string& password) {
  // The helper reads each field up to a NUL: one inside a field would cut it short there.
  if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    logger_.error("A user name or password holding a NUL character is refused unchecked.");
    return Outcome::refused;
  }
  const auto helper =
      platform::SystemRoot::resolve(platform::SystemRoot::kInstallFolder) / kHelperName;
  std::vector<std::string> arguments{helper.string()};
  if (const auto folder = pamFolder()) arguments.push_back("--pam-folder=" + folder->string());
  platform::CommandOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      TimingSettings::seconds("credentialCheckTimeLimit", kDefaultTimeLimit));
  options.outputLimit = 4096;
  // Each field ends with a NUL: user "ann" and password "pw" give the 7 bytes "ann\0pw\0".
  WipedInput input{user + '\0' + password + '\0'};
  options.standardInput = input.text;
  const auto result = platform::runCommand(arguments, options);
  // The options hold a second copy of the password, which WipedInput's destructor doesn't reach,
  // so it is wiped here before the returns below.
  OPENSSL_cleanse(options.standardInput.data(), options.standardInput.size());
  if (!result) {
    logger_.error("The credential helper could not be started: {}", result.error());
    return Outcome::refused;
  }
  // Tested before the exit status, so a run that timed out is refused whatever status it left.
  if (result->timedOut) {
    logger_.error("The credential helper did not answer in time.");
    return Outcome::refused;
  }
  // Only status 0 grants. Status 1 is an ordinary refusal and isn't logged as an error here.
  if (result->exitedWith(kGranted)) return Outcome::granted;
  if (!result->exitedWith(kRefused))
    logger_.error("The credential helper failed (status {}, signal {}).", result->exitStatus,
                  result->terminatingSignal);
  return Outcome::refused;
}

}  // namespace zv
