/*
 * Checks where UserFolders finds the account's home and the runtime folder, when it makes or
 * refuses a private folder, and that the log folder lies below the same home. The tests use real
 * folders, links and modes in temporary folders, and compare refusals by a part of their message.
 * The check of a foreign owner needs root and comes last, so that the other checks of its test run
 * for every user.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/UserFolders.h"
#include "platform/log/LogSystem.h"
#include "testing/support/TempDir.h"

namespace {

using platform::UserFolders;

// Sets an environment variable for the life of the value.
class ScopedVariable {
 public:
  // A null value removes the variable, while "" sets it to an empty string; the two are different
  // cases for code that reads it.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, since setenv may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object, as a literal does.
  const char* name_;
  // None when the variable was not set before; the destructor then removes it again.
  std::optional<std::string> old_;
};

// The permission bits of the entry itself, a link not followed: a folder's 040700 becomes 0700.
// Gives 0 when lstat fails.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(UserFoldersTest, TheHomeComesFromTheAccountNotFromTheEnvironment) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  // HOME is unset, then names another folder, then is empty. The cast gives the list one element
  // type, which a bare nullptr would not.
  for (const char* home : {static_cast<const char*>(nullptr), "/tmp", ""}) {
    ScopedVariable variable("HOME", home);
    auto account = UserFolders::currentAccount();
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->home, entry->pw_dir);
    EXPECT_EQ(account->uid, ::geteuid());
    auto logFolder = platform::LogSystem::userLogFolder();
    ASSERT_TRUE(logFolder);
    EXPECT_EQ(*logFolder, std::filesystem::path(entry->pw_dir) / ".local/state/velmora/log");
  }
}

TEST(UserFoldersTest, RuntimeFolderIsTheSessionsOwnOrOneBelowTheHome) {
  testing_support::TempDir home;
  testing_support::TempDir sessions;
  const UserFolders::Account account{::geteuid(), home.path()};
  testing_support::TempDir session;  // made 0700 by this user
  testing_support::TempDir open;
  ::chmod(open.path().c_str(), 0755);
  struct Case {
    const char* name;
    // None is passed on as a null pointer, the same as a variable that is not set.
    std::optional<std::string> variable;
    bool sessionFolderExists;
    std::optional<std::filesystem::path> folder;
    std::string refusal;
  };
  const Case cases[] = {
      {"the session's folder", session.path().string(), false, session / "velmora", ""},
      {"a session folder open to others", open.path().string(), false, std::nullopt,
       "not 0700; it is not used."},
      {"a relative session folder", "run/user", false, std::nullopt, "is not an absolute path"},
      {"no session folder", std::nullopt, false, home / ".local/state/velmora/run", ""},
      {"the system's folder for the session", std::nullopt, true,
       sessions / std::to_string(::geteuid()) / "velmora", ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const auto own = sessions / std::to_string(::geteuid());
    // Only the last row has this folder, such as sessions/1000 for uid 1000; without it the row
    // before must end below the home.
    if (item.sessionFolderExists) {
      ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    }
    auto folder = UserFolders::runtimeFolder(
        account, item.variable ? item.variable->c_str() : nullptr, sessions.path());
    ::rmdir(own.c_str());
    // A refused session folder must not turn into the fallback below the home, so a folder in
    // place of an expected refusal fails here.
    ASSERT_EQ(folder.has_value(), item.folder.has_value());
    if (folder) {
      EXPECT_EQ(*folder, *item.folder);
    } else {
      EXPECT_NE(folder.error().find(item.refusal), std::string::npos) << folder.error();
    }
  }
}

TEST(UserFoldersTest, PrivateFoldersAreMadeOrRefusedNeverRepaired) {
  testing_support::TempDir base;
  const auto made = base / "a/b/private";
  ASSERT_TRUE(UserFolders::makePrivateFolder(made));
  EXPECT_EQ(modeOf(made), 0700u);
  EXPECT_TRUE(UserFolders::makePrivateFolder(made)) << "an existing private folder is used";

  const auto open = base / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // The umask cuts the mode given to mkdir: under 077 the folder would be 0700 and be accepted.
  // chmod sets 0755 exactly.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  auto refused = UserFolders::makePrivateFolder(open);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("has mode 0755, not 0700; it is not used."), std::string::npos);
  EXPECT_EQ(modeOf(open), 0755u) << "a refused folder is left as it is";

  const auto link = base / "link";
  // The link leads to the private folder accepted above, so only the link itself can be the reason
  // for the refusal.
  std::filesystem::create_directory_symlink(made, link);
  refused = UserFolders::makePrivateFolder(link);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not a folder"), std::string::npos);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const auto foreign = base / "foreign";
  // The mode is right, which leaves the owner as the only ground for refusal.
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  refused = UserFolders::makePrivateFolder(foreign);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(fmt::format("belongs to uid 65534, not to uid {}", ::geteuid())),
            std::string::npos);
}

}  // namespace
