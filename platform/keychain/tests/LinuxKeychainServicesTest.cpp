/*
 * Checks which folder LinuxKeychainServices picks for each preference domain, user and path, and
 * who owns what is then written there. The system root and the home are temporary folders, so the
 * real keychains stay untouched. The ownership test needs root, because it gives files to another
 * user, and is skipped otherwise.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/keychain/linux/LinuxKeychainServices.h"
#include "platform/keychain/tests/KeychainTestMaterial.h"
#include "testing/support/TestRoot.h"

using namespace platform;

namespace {

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// Looks at the entry itself without following a link, and keeps only the permission bits of the
// mode.
Owner ownerOf(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

class LinuxKeychainServicesTest : public ::testing::Test {
 protected:
  testing_support::TestRoot root_;
  testing_support::TempDir home_{"home"};
  testing_support::TempDir material_{"material"};
};

}  // namespace

TEST_F(LinuxKeychainServicesTest, DomainsMapToTheSystemAndLoginKeychains) {
  const auto systemPath = root_ / "var/lib/velmora/keychains/System";
  const auto loginPath = home_ / ".local/share/velmora/keychains/login";
  EXPECT_EQ(LinuxKeychainServices::systemKeychainPath(), systemPath);
  EXPECT_EQ(LinuxKeychainServices::loginKeychainPath(home_.path()), loginPath);

  // The ids need no account behind them, since the user is passed in rather than looked up.
  LinuxKeychainServices user(KeychainUser{12345, 12345, home_.path()});
  EXPECT_EQ((*user.defaultKeychain(PreferenceDomain::User))->path(), loginPath);
  EXPECT_EQ((*user.defaultKeychain(PreferenceDomain::System))->path(), systemPath);
  EXPECT_EQ((*user.defaultKeychain(PreferenceDomain::Common))->path(), systemPath);
  EXPECT_EQ(keychain_test::statusOf(user.defaultKeychain(PreferenceDomain::Dynamic)),
            KeychainStatus::NoDefaultKeychain);

  auto list = user.searchList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->path(), loginPath);
  EXPECT_EQ((*list)[1]->path(), systemPath);
  // With System preferred, the default keychain and the System keychain are the same, and the
  // search list names it once instead of twice.
  ASSERT_TRUE(user.setPreferenceDomain(PreferenceDomain::System));
  EXPECT_EQ(user.preferenceDomain(), PreferenceDomain::System);
  EXPECT_EQ(user.searchList()->size(), 1u);

  // The trailing slash must not end up in the path, and neither folder has to exist for the
  // keychain to be opened.
  auto opened = user.open(home_ / "elsewhere/kc/");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->path(), home_ / "elsewhere/kc");

  // For uid 0 the user domain leads to the System keychain, so the given home plays no part.
  LinuxKeychainServices root(KeychainUser{0, 0, "/root"});
  EXPECT_EQ((*root.defaultKeychain(PreferenceDomain::User))->path(), systemPath);
  ASSERT_EQ(root.searchList()->size(), 1u);
  EXPECT_EQ(root.searchList()->front()->path(), systemPath);
}

TEST_F(LinuxKeychainServicesTest, KeychainsBelongToTheirUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const auto identity = keychain_test::makeIdentity(material_.path(), "Agent", "Agent");
  // Uid and gid differ so that mixing them up would show in the checks below.
  LinuxKeychainServices user(KeychainUser{12345, 12346, home_.path()});

  ASSERT_TRUE((*user.defaultKeychain(PreferenceDomain::User))->addIdentity(identity));
  ASSERT_TRUE((*user.defaultKeychain(PreferenceDomain::System))
                  ->addCertificate({identity.certificateDer, "Agent"}));

  // The folders created on the way must belong to the user as well, not just the keychain at the
  // end.
  for (const char* folder :
       {".local", ".local/share/velmora", ".local/share/velmora/keychains/login"}) {
    const Owner owner = ownerOf(home_ / folder);
    EXPECT_EQ(owner.uid, 12345u) << folder;
    EXPECT_EQ(owner.gid, 12346u) << folder;
    EXPECT_EQ(owner.mode, 0700u) << folder;
  }
  for (const auto& entry :
       std::filesystem::directory_iterator(home_ / ".local/share/velmora/keychains/login")) {
    const Owner owner = ownerOf(entry.path());
    EXPECT_EQ(owner.uid, 12345u);
    EXPECT_EQ(owner.mode, 0600u);
  }
  // The System keychain was written through the same services object, yet its folders belong to
  // root and not to the object's user.
  const Owner keyStore = ownerOf(root_ / "var/lib/velmora/keychains");
  EXPECT_EQ(keyStore.uid, 0u);
  EXPECT_EQ(keyStore.mode, 0700u);
  EXPECT_EQ(ownerOf(root_ / "var/lib/velmora/keychains/System").mode, 0700u);

  // Root adding to a user's keychain opened by path gives the item to that user.
  LinuxKeychainServices rootServices(KeychainUser{0, 0, "/root"});
  // The owner is taken from the parent folder, which the first write gave to uid 12345, although
  // these services were built for root.
  auto opened = rootServices.open(home_ / ".local/share/velmora/keychains/login");
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->addCertificate({identity.certificateDer, "Agent"}));
  // The identity added earlier and the certificate now held alone count separately, though their
  // DER is the same.
  EXPECT_EQ((*opened)->certificates()->size(), 2u);
  for (const auto& entry :
       std::filesystem::directory_iterator(home_ / ".local/share/velmora/keychains/login")) {
    EXPECT_EQ(ownerOf(entry.path()).uid, 12345u);
  }
}

TEST_F(LinuxKeychainServicesTest, UserWithoutHomeHasNoLoginKeychain) {
  LinuxKeychainServices user(KeychainUser{12345, 12345, ""});
  EXPECT_EQ(keychain_test::statusOf(user.defaultKeychain(PreferenceDomain::User)),
            KeychainStatus::NoDefaultKeychain);
  // The missing default is left out of the list without an error, so only the System keychain
  // remains.
  auto list = user.searchList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front()->path(), LinuxKeychainServices::systemKeychainPath());
}

TEST_F(LinuxKeychainServicesTest, LoginKeychainOfAHomeNeverFollowsTheUsersLinks) {
  LinuxKeychainServices services(KeychainUser{0, 0, "/root"});
  const auto identity = keychain_test::makeIdentity(material_.path(), "Someone", "someone");
  std::filesystem::create_directories(home_ / ".local/share/velmora/keychains");
  // Written through open and read back through loginKeychain, which shows that both lead to the
  // same folder.
  ASSERT_TRUE((*services.open(LinuxKeychainServices::loginKeychainPath(home_.path())))
                  ->addCertificate({identity.certificateDer, "someone"}));
  auto login = services.loginKeychain(home_.path());
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)->path(), home_ / ".local/share/velmora/keychains/login");
  ASSERT_EQ((*login)->certificates()->size(), 1u);

  // The same keychain reached through a link in another user's home is refused.
  testing_support::TempDir other("other");
  std::filesystem::create_directories(other / ".local");
  // The link stands at "share", a component below the home, so it is met on the way to the
  // keychain.
  std::filesystem::create_symlink(home_ / ".local/share", other / ".local/share");
  auto linked = services.loginKeychain(other.path());
  // Opening succeeds because only the home itself is examined at that point; the link is refused
  // when the items are read.
  ASSERT_TRUE(linked);
  EXPECT_EQ(keychain_test::statusOf((*linked)->certificates()), KeychainStatus::InvalidKeychain);

  // A home that does not exist, by contrast, fails right away.
  EXPECT_EQ(keychain_test::statusOf(services.loginKeychain(home_ / "no-such-home")),
            KeychainStatus::NoSuchKeychain);
}
