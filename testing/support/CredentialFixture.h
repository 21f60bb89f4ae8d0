#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// Accounts and a PAM service "velmora-agent" for credential checks in a test root, touching
// nothing of the machine: fixture account files (the root's directory.json points the directory
// layer at them) with an administrator in "sudo" and a user who is not, and a PAM folder (named
// by the root's authorization.json) whose service authenticates against a password file through
// pam_matrix of libpam-wrapper, loaded by its full path.
struct CredentialFixture {
  static constexpr std::string_view kAdministrator = "alice";
  static constexpr std::string_view kAdministratorPassword = "Zürich 7 secret";
  static constexpr std::string_view kUser = "bob";
  static constexpr std::string_view kUserPassword = "bob's secret";
  // The PAM module the service uses.
  static constexpr std::string_view kPamMatrix =
      "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

  // Why the fixture cannot be used here, or nothing.
  static std::optional<std::string> whyUnavailable();
  // Writes the accounts, the PAM folder and both settings files into the root.
  static void install(const std::filesystem::path& root);
};

}  // namespace testing_support
