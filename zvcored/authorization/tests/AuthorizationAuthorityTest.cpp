// The core daemon's authority on its own, with credential checks that answer at once: what the
// refusal delay costs callers of other users.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "base/security/CredentialCheckLimiter.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/directory/Directory.h"
#include "platform/directory/DirectorySettings.h"
#include "testing/support/CredentialFixture.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"
#include "zvcored/authorization/AuthorizationAuthority.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Fixture = testing_support::CredentialFixture;

// A caller of this process, as a given user: the authority binds tokens to the live process.
platform::PeerCredentials callerAs(uid_t uid) {
  return {.pid = ::getpid(), .uid = uid, .gid = uid};
}

// The first answer of a call: its token, or nothing for a refusal. The call's error sender and
// its reply are two ways back here, and the sender reports a drop once the reply was taken.
struct Answer {
  std::promise<std::optional<std::string>> promise;
  std::once_flag once;
  void set(std::optional<std::string> token) {
    std::call_once(once, [&] { promise.set_value(std::move(token)); });
  }
};

// The process's directory settings are read, and its directory made, in the root of the first
// test that asks, once, as a daemon's are: each test's are its own root's, and its directory
// does not outlive it.
struct OwnDirectory {
  OwnDirectory() {
    platform::DirectorySettings::set(platform::DirectorySettings::read());
    platform::setDirectoryServiceForTesting(nullptr);
  }
  ~OwnDirectory() { platform::setDirectoryServiceForTesting(nullptr); }
  OwnDirectory(const OwnDirectory&) = delete;
  OwnDirectory& operator=(const OwnDirectory&) = delete;
};

// Asks the authority for the agent right as the user, with the password.
std::future<std::optional<std::string>> ask(zv::AuthorizationAuthority& authority, uid_t uid,
                                            const std::string& user, const std::string& password) {
  auto answer = std::make_shared<Answer>();
  auto future = answer->promise.get_future();
  authority.authorizeRight(
      callerAs(uid), std::make_shared<zv::ConnectionGrant>(),
      std::string(zv::AuthorizationAuthority::kAgentRight), user, password,
      [answer](std::string token, std::int64_t) { answer->set(std::move(token)); },
      platform::XpcReplySender([answer](auto) { answer->set(std::nullopt); }));
  return future;
}

// Eight users failing at once must not hold up a ninth whose password is right: a refusal waits
// out its delay without taking one of the authority's threads, so the right password is answered
// while every refusal still waits (a delay of seconds, which no loaded machine's lag reaches).
TEST(AuthorizationAuthorityTest, RefusalsOfOtherUsersDoNotHoldUpARightPassword) {
  testing_support::TestRoot root;
  Fixture::install(root.path());
  const OwnDirectory directory;
  const std::string administrator(Fixture::kAdministrator);
  const std::string password(Fixture::kAdministratorPassword);
  std::atomic<int> checks = 0;
  auto check = std::make_shared<zv::ScriptedCredentialCheck>(
      [&](const std::string& user, const std::string& given) {
        ++checks;
        return user == administrator && given == password ? zv::CredentialCheck::Outcome::granted
                                                          : zv::CredentialCheck::Outcome::refused;
      });
  auto options = zv::CredentialCheckLimiter::defaultOptions();
  options.refusalDelay = 10s;
  zv::AuthorizationAuthority authority(
      std::make_shared<zv::CredentialCheckLimiter>(check, "com.velmora.test", options), nullptr);
  std::vector<std::future<std::optional<std::string>>> refused;
  for (uid_t uid = 3001; uid <= 3008; ++uid)
    refused.push_back(ask(authority, uid, administrator, "a guess"));
  // Every wrong guess has been checked and waits for its delay.
  ASSERT_TRUE(testing_support::eventually([&] { return checks == 8; }));
  const auto asked = Clock::now();
  auto granted = ask(authority, 3009, administrator, password);
  ASSERT_EQ(granted.wait_for(120s), std::future_status::ready);
  const auto waited = Clock::now() - asked;
  for (auto& answer : refused)
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout)
        << "the right password was answered after a refusal";
  std::printf("the right password was answered in %.3f s\n",
              std::chrono::duration<double>(waited).count());
  const auto token = granted.get();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  for (auto& answer : refused) EXPECT_FALSE(answer.get());
}

// While the rights database cannot be read, an administrator's right password is refused too:
// the database may have named another group for the right.
TEST(AuthorizationAuthorityTest, ADamagedRightsDatabaseGrantsNobody) {
  testing_support::TestRoot root;
  Fixture::install(root.path());
  const OwnDirectory directory;
  const std::string administrator(Fixture::kAdministrator);
  const std::string password(Fixture::kAdministratorPassword);
  auto check = std::make_shared<zv::ScriptedCredentialCheck>(
      [&](const std::string& user, const std::string& given) {
        return user == administrator && given == password ? zv::CredentialCheck::Outcome::granted
                                                          : zv::CredentialCheck::Outcome::refused;
      });
  auto rights = std::make_shared<platform::PlistAuthorizationDatabase>(
      root / platform::PlistAuthorizationDatabase::kLogicalPath);
  ASSERT_EQ(rights->rightSet(std::string(zv::AuthorizationAuthority::kAgentRight),
                             {{"class", "user"}, {"group", "admin"}}),
            0);
  zv::AuthorizationAuthority authority(
      std::make_shared<zv::CredentialCheckLimiter>(check, "com.velmora.test"), rights);
  EXPECT_TRUE(ask(authority, 3001, administrator, password).get());

  testing_support::LogCapture log;
  std::filesystem::resize_file(rights->file(), 10);
  EXPECT_FALSE(ask(authority, 3001, administrator, password).get());
  EXPECT_TRUE(log->contains("The rights database cannot be read, so " +
                            std::string(zv::AuthorizationAuthority::kAgentRight) + " is denied"));
}

}  // namespace
