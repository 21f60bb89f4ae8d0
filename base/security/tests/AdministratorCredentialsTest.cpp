#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/security/AdministratorCredentials.h"
#include "base/security/CredentialCheckLimiter.h"
#include "base/security/HelperCredentialCheck.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/CredentialFixture.h"
#include "testing/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;
using Fixture = testing_support::CredentialFixture;

std::size_t entriesOf(const char* folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The check behind the authorization host's windows: the real credential helper with the
// fixture's PAM service (pam_matrix) and accounts, then the administrators group, through the
// limiter (without a delay here).
TEST(AdministratorCredentialsTest, OnlyAnAdministratorsRightPasswordPasses) {
  if (auto why = Fixture::whyUnavailable()) GTEST_SKIP() << *why;
  testing_support::TestRoot root;
  Fixture::install(root.path());
  const auto install = root / platform::SystemRoot::kInstallFolder;
  fs::create_directories(install);
  fs::copy_file(ZV_CREDENTIAL_CHECK, install / "zvcredentialcheck");
  zv::CredentialCheckLimiter limiter(
      std::make_shared<zv::HelperCredentialCheck>("com.velmora.test"), "com.velmora.test",
      {.refusalDelay = {}});
  const auto administrators = [&](const std::string& user, const std::string& password) {
    return limiter.checkAndWait(0, user, password, zv::isAdministratorAccount) ==
           zv::CredentialCheck::Outcome::granted;
  };
  const std::string alice(Fixture::kAdministrator), bob(Fixture::kUser);
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool passes;
  };
  const Case cases[] = {
      {"the administrator's password", alice, std::string(Fixture::kAdministratorPassword), true},
      {"its UTF-8 letter typed plainly", alice, "Zurich 7 secret", false},
      {"an empty password", alice, "", false},
      {"a user's right password, not an administrator", bob, std::string(Fixture::kUserPassword),
       false},
      {"a user the accounts lack", "carol", "anything", false},
      {"a name the account tools would take for an option", "-alice",
       std::string(Fixture::kAdministratorPassword), false},
      // A NUL ends a field of the helper's input: what follows it must not be dropped.
      {"the password with more after a NUL", alice,
       std::string(Fixture::kAdministratorPassword) + std::string("\0junk", 5), false},
      {"the name with more after a NUL", alice + std::string("\0bob", 4),
       std::string(Fixture::kAdministratorPassword), false},
  };
  // The limiter's timers take their descriptors once, with its first refusal.
  EXPECT_FALSE(administrators(alice, "no"));
  const auto threads = entriesOf("/proc/self/task");
  const auto descriptors = entriesOf("/proc/self/fd");
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(administrators(test.user, test.password), test.passes);
  }
  // Ten wrong passwords do not keep out the right one.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(administrators(alice, "no"));
  EXPECT_TRUE(administrators(alice, std::string(Fixture::kAdministratorPassword)));
  // Each check ran in a helper of its own: nothing of it stays in this process.
  EXPECT_EQ(entriesOf("/proc/self/task"), threads);
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
}

// The helper takes its two fields and nothing else: input after the second NUL is no part of
// the password it checks.
TEST(AdministratorCredentialsTest, TheHelperRefusesInputBeyondItsTwoFields) {
  if (auto why = Fixture::whyUnavailable()) GTEST_SKIP() << *why;
  testing_support::TestRoot root;
  Fixture::install(root.path());
  const std::string fields = std::string(Fixture::kAdministrator) + '\0' +
                             std::string(Fixture::kAdministratorPassword) + '\0';
  const struct {
    const char* name;
    std::string input;
    int status;
  } cases[] = {
      {"the two fields", fields, 0},
      {"more after them", fields + "junk", 1},
      {"another NUL after them", fields + '\0', 1},
      {"the password unterminated", fields.substr(0, fields.size() - 1), 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    platform::CommandOptions options;
    options.standardInput = test.input;
    const auto ran = platform::runCommand(
        {ZV_CREDENTIAL_CHECK, "--pam-folder=" + (root / "/etc/velmora/pam.d").string()}, options);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->exitedWith(test.status)) << ran->exitStatus << ran->standardError;
  }
}

}  // namespace
