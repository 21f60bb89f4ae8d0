// Account changes on a fixture account root: what each tool is given (a recording runner), the
// in-process password check against real hashes, and, as root, the real shadow tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/directory/linux/AccountFileChanges.h"
#include "testing/support/AccountFixtures.h"
#include "testing/support/TempDir.h"

using namespace platform;
using testing_support::readFile;
using testing_support::writeFile;

namespace account_changes_test {

// Names that exist on no real machine, so that a change slipping past the fixture fails
// instead of touching the machine's accounts.
constexpr const char* kAdminUser = "zvfxadmin";
constexpr const char* kPlainUser = "zvfxuser";
constexpr const char* kAdminPassword = "Adm1n pass:word";
constexpr const char* kPlainUserPassword = "us3r-Pass";

// An administrator (in "sudo"), a user, a locked user and an expired administrator, each with
// a real hash.
void writeFixture(const std::filesystem::path& root) {
  // The accounts use ids from 61000 up, each with a group of the same number, which leaves the 501
  // to 505 range to the groups that the free id test is about.
  writeFile(root / "etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "zvfxadmin:x:61000:61000::/home/zvfxadmin:/bin/sh\n"
            "zvfxuser:x:61001:61001::/home/zvfxuser:/bin/sh\n"
            "zvfxlocked:x:61002:61002::/home/zvfxlocked:/bin/sh\n"
            "zvfxexpired:x:61003:61003::/home/zvfxexpired:/bin/sh\n");
  // Group ids 501 to 505 are taken without a gap, so the first free one from 501 is 506. The "odd"
  // line has an id that is no number, and a search must get past it. Of the four zvfx users only
  // zvfxuser is missing from sudo, which makes it the one who fails an administrator check with
  // the right password.
  writeFile(root / "etc/group",
            "root:x:0:\nsudo:x:27:zvfxadmin,zvfxlocked,zvfxexpired\nzvfxadmin:x:61000:\n"
            "zvfxuser:x:61001:\nusers:x:501:\nstaff:x:502:\nx3:x:503:\nx4:x:504:\nx5:x:505:\n"
            "odd:x:nope:\n");
  writeFile(root / "etc/gshadow",
            "root:*::\nsudo:*::zvfxadmin,zvfxlocked,zvfxexpired\n"
            "zvfxadmin:!::\nzvfxuser:!::\n");
  // After the hash come the day of the last change, the minimum and maximum age, the warning days,
  // the inactive days, the expiry day and a reserved field. The 1 in the zvfxexpired line is
  // therefore an expiry on day 1 after 1970-01-01, long past. The "!" before the zvfxlocked hash
  // locks the password while the hash itself stays intact behind it.
  writeFile(root / "etc/shadow",
            "root:*:19000:0:99999:7:::\n"
            "zvfxadmin:" +
                testing_support::yescryptHash(kAdminPassword) +
                ":19000:0:99999:7:::\n"
                "zvfxuser:" +
                testing_support::yescryptHash(kPlainUserPassword) +
                ":19000:0:99999:7:::\n"
                "zvfxlocked:!" +
                testing_support::yescryptHash(kAdminPassword) +
                ":19000:0:99999:7:::\n"
                "zvfxexpired:" +
                testing_support::yescryptHash(kAdminPassword) + ":19000:0:99999:7::1:\n");
}

// Both fields are copies, since runAccountTool zeroes its standard input once the runner has
// returned and a reference would show only the wiped text.
struct Recorded {
  std::vector<std::string> arguments;
  std::string standardInput;
};

// A runner that records each run and answers with the given status.
AccountFileChanges::ToolRun recorder(std::vector<Recorded>& runs, int status = 0) {
  // The list is held by reference, so it must outlive the AccountFileChanges that is given this
  // runner; the status is copied.
  return
      [&runs, status](const std::vector<std::string>& arguments,
                      const CommandOptions& options) -> std::expected<CommandResult, std::string> {
        runs.push_back({arguments, options.standardInput});
        // The complaint is there even with status 0, so success cannot hang on an empty standard
        // error. Its line end lets a test see that it is trimmed from the message.
        return CommandResult{.exitStatus = status, .standardError = "tool says no\n"};
      };
}

}  // namespace account_changes_test

using namespace account_changes_test;

// Compares whole argument lists, so a missing "--", a changed order or an extra option fails the
// test as surely as a wrong tool would.
TEST(AccountFileChangesTest, EachChangeRunsItsToolOnTheAccountRootWithNamesAfterTheOptions) {
  testing_support::TempDir root;
  std::vector<Recorded> runs;
  AccountFileChanges changes(root.path(), std::chrono::seconds(5), recorder(runs));
  // runAccountTool passes the prefix in absolute, normalized form, so the comparisons below need
  // the temporary folder's path to be in that form already.
  const auto prefix = root.path().string();
  struct Case {
    std::function<std::expected<void, DirectoryError>()> change;
    std::vector<std::string> arguments;
  };
  // Each change is a call kept for later, so the loop can clear the record first and tie one run
  // to one change. Disabling sets the expiry to day 1, which has passed, and enabling clears it
  // with an empty value. The full name starts with a dash on purpose: it is the value of "-c" and
  // has to stay directly behind it, not move after the "--".
  const std::vector<Case> cases{
      {[&] { return changes.createUser(kPlainUser, std::nullopt); },
       {"/usr/sbin/useradd", "--prefix", prefix, "-m", "-l", "--", kPlainUser}},
      {[&] { return changes.createSystemUser("_dravik", 501, "/var/empty", "/usr/bin/false"); },
       {"/usr/sbin/useradd", "--prefix", prefix, "-M", "-l", "-d", "/var/empty", "-s",
        "/usr/bin/false", "-u", "501", "--", "_dravik"}},
      {[&] { return changes.setDisabled(kPlainUser, true); },
       {"/usr/sbin/usermod", "--prefix", prefix, "-e", "1", "--", kPlainUser}},
      {[&] { return changes.setDisabled(kPlainUser, false); },
       {"/usr/sbin/usermod", "--prefix", prefix, "-e", "", "--", kPlainUser}},
      {[&] { return changes.setFullName(kPlainUser, "-Ada, L"); },
       {"/usr/sbin/usermod", "--prefix", prefix, "-c", "-Ada, L", "--", kPlainUser}},
      {[&] { return changes.setUserId(kPlainUser, 600); },
       {"/usr/sbin/usermod", "--prefix", prefix, "-u", "600", "--", kPlainUser}},
      {[&] { return changes.createGroup("zvfxgroup", 506); },
       {"/usr/sbin/groupadd", "--prefix", prefix, "-g", "506", "--", "zvfxgroup"}},
      {[&] { return changes.removeUser(kPlainUser); },
       {"/usr/sbin/userdel", "--prefix", prefix, "--", kPlainUser}},
  };
  for (const auto& c : cases) {
    runs.clear();
    EXPECT_TRUE(c.change().has_value());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.front().arguments, c.arguments);
    EXPECT_TRUE(runs.front().standardInput.empty());
  }

  // Names a tool would read as options, or that break the files, never reach a tool.
  runs.clear();
  // A leading dash would read as an option, a colon would split a field, a comma would split a
  // group's member list and a line end would start a new record. An empty name names nobody.
  for (const auto* name : {"-rf", "a:b", "a,b", "", "a\nb"}) {
    EXPECT_FALSE(changes.createUser(name, std::nullopt).has_value()) << name;
    EXPECT_FALSE(changes.setPassword(name, kPlainUserPassword).has_value()) << name;
  }
  EXPECT_TRUE(runs.empty());

  // Only exit status 0 is success, and the failure says why.
  AccountFileChanges failing(root.path(), std::chrono::seconds(5), recorder(runs, 1));
  // The message is put together from the file name of /usr/sbin/usermod, status 1 and the
  // recorder's complaint without its line end.
  const auto failed = failing.setDisabled(kPlainUser, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().description, "usermod failed with status 1: tool says no");
}

TEST(AccountFileChangesTest, PasswordsReachOnlyThePasswordToolsStandardInput) {
  testing_support::TempDir root;
  // The commented line comes first, so a reader that merely looks for the key would answer DES
  // instead of SHA512.
  writeFile(root / "etc/login.defs", "# ENCRYPT_METHOD DES\nENCRYPT_METHOD SHA512\n");
  std::vector<Recorded> runs;
  AccountFileChanges changes(root.path(), std::chrono::seconds(5), recorder(runs));
  ASSERT_TRUE(changes.setPassword(kPlainUser, kPlainUserPassword).has_value());
  ASSERT_EQ(runs.size(), 1u);
  // chpasswd is given the account root with "--root", where the other tools take "--prefix". The
  // password must not appear here, since a process's arguments can be seen by other users of the
  // machine.
  EXPECT_EQ(runs.front().arguments,
            (std::vector<std::string>{"/usr/sbin/chpasswd", "--root", root.path().string(), "-c",
                                      "SHA512"}));
  EXPECT_EQ(runs.front().standardInput, std::string(kPlainUser) + ":" + kPlainUserPassword + "\n");

  // A second line would set another account's password.
  runs.clear();
  // The third password needs its length of 8 spelled out, because a string built from the bare
  // literal would end at the null byte and be just "x", with nothing left to refuse.
  for (const auto& password :
       {std::string("x\nroot:x"), std::string("x\rroot:x"), std::string("x\0root:x", 8)}) {
    const auto refused = changes.setPassword(kPlainUser, password);
    ASSERT_FALSE(refused.has_value());
    // The refusal may say what is wrong with the password but must not quote it, as error texts
    // end up in places where passwords do not belong.
    EXPECT_EQ(refused.error().description.find("root:x"), std::string::npos);
  }
  EXPECT_TRUE(runs.empty());
}

// Only what the files can hold as a stored password is put back: never an empty field (no
// password at all) or text that is no hash, whatever a damaged record says.
TEST(AccountFileChangesTest, OnlyHashesAndLocksArePutBack) {
  testing_support::TempDir root;
  std::vector<Recorded> runs;
  AccountFileChanges changes(root.path(), std::chrono::seconds(5), recorder(runs));
  const auto yescrypt = testing_support::yescryptHash(kPlainUserPassword);
  // The accepted forms are a full hash, a full hash behind one or two "!", and the bare locks.
  // Lengths count: a "$6$" hash needs 86 characters after its salt and a "$1$" hash 22, so 85 is
  // refused, while the 13 letters have the length of a traditional DES hash. An added ":0:0" would
  // spill into the next shadow fields, and an added line would start a record for root.
  const std::vector<std::pair<std::string, bool>> cases{
      {yescrypt, true},
      {"!" + yescrypt, true},
      {"!!" + yescrypt, true},
      {"!", true},
      {"!!", true},
      {"*", true},
      {"!*", true},
      {"$6$saltsalt$" + std::string(86, 'a'), true},
      {"$1$saltsalt$" + std::string(22, 'a'), true},
      {"abcdefghijklm", true},
      {"", false},
      {"not a hash", false},
      {"garbage", false},
      {yescrypt.substr(0, yescrypt.size() - 1), false},
      {yescrypt + "x", false},
      {"$6$saltsalt$" + std::string(85, 'a'), false},
      {"$6$old$previous", false},
      {yescrypt + ":0:0", false},
      {yescrypt + "\nroot:", false},
      {"**", false},
      {"!" + std::string("x"), false},
  };
  // The question and the change must agree on each text, and a refused one has to be stopped
  // before the tool runs, not by the tool.
  for (const auto& [hash, accepted] : cases) {
    EXPECT_EQ(changes.acceptsPasswordHash(hash), accepted) << hash;
    runs.clear();
    EXPECT_EQ(changes.setPasswordHash(kPlainUser, hash).has_value(), accepted) << hash;
    EXPECT_EQ(runs.size(), accepted ? 1u : 0u) << hash;
  }
}

TEST(AccountFileChangesTest, TheHashMethodIsTheAccountRootsOwnAndNeverNone) {
  testing_support::TempDir root;
  AccountFileChanges changes(root.path());
  // One object serves all cases while the file is rewritten under it, so the method has to be read
  // at each call and not kept from the first. NONE would store passwords as plain text; it and an
  // unknown name fall back to YESCRYPT, as an empty file does. The last case separates key and
  // value with a tab.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "YESCRYPT"},
      {"ENCRYPT_METHOD SHA512\n", "SHA512"},
      {"ENCRYPT_METHOD NONE\n", "YESCRYPT"},
      {"ENCRYPT_METHOD BOGUS\n", "YESCRYPT"},
      {"ENCRYPT_METHOD\tMD5\n", "MD5"}};
  for (const auto& [text, method] : cases) {
    writeFile(root / "etc/login.defs", text);
    EXPECT_EQ(changes.encryptMethod(), method) << text;
  }
}

TEST(AccountFileChangesTest, TheLowestFreeGroupIdIsFoundInOneReading) {
  testing_support::TempDir root;
  writeFixture(root.path());
  AccountFileChanges changes(root.path());
  // From 501 the fixture's groups fill everything up to 505, which gives 506.
  EXPECT_EQ(changes.lowestFreeGroupId(501, 2147483646).value(), 506);
  // A full range is a successful reading that found nothing, so the outer value is present and the
  // inner one is empty. The upper bound counts as part of the range, and 505 is taken too.
  EXPECT_EQ(changes.lowestFreeGroupId(501, 505).value(), std::nullopt);
  // Without the file no id can be called free, so this must be an error and not the answer 501.
  std::filesystem::remove(root / "etc/group");
  EXPECT_FALSE(changes.lowestFreeGroupId(501, 600).has_value());
}

TEST(AccountFileChangesTest, PasswordsAreCheckedAgainstTheStoredHash) {
  testing_support::TempDir root;
  writeFixture(root.path());
  AccountFileChanges changes(root.path());
  // `administrator` asks for membership of the administrators group on top of a right password;
  // when it is false, membership plays no part.
  struct Case {
    const char* name;
    std::string password;
    bool administrator;
    bool accepted;
  };
  // The locked and the expired user are both in sudo and are given the very password their hash
  // was made from. They are asked for without the administrator demand as well, so only the lock
  // or the expiry can be what refuses them.
  const std::vector<Case> cases{
      {kAdminUser, kAdminPassword, true, true},
      {kAdminUser, "wrong", true, false},
      {kAdminUser, std::string(kAdminPassword) + "x", true, false},
      {kAdminUser, "", true, false},
      // Not an administrator, but the password is right.
      {kPlainUser, kPlainUserPassword, true, false},
      {kPlainUser, kPlainUserPassword, false, true},
      // A locked password never matches, nor does an expired account's.
      {"zvfxlocked", kAdminPassword, false, false},
      {"zvfxexpired", kAdminPassword, false, false},
      {"nosuchuser", kAdminPassword, false, false},
      {"-rf", kAdminPassword, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(changes.checkPassword(c.name, c.password, c.administrator), c.accepted)
        << c.name << " " << c.password;
}

TEST(AccountFileChangesTest, TheShadowToolsChangeTheFixtureOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing account files with the shadow tools needs root";
  // Taken before the first change and compared at the very end, so a tool that missed the prefix
  // is noticed even if the fixture looks right.
  const auto before = testing_support::machineAccountFiles();
  testing_support::TempDir root;
  writeFixture(root.path());
  AccountFileChanges changes(root.path());

  // A new user is locked, not disabled (it does not expire).
  ASSERT_TRUE(changes.createUser("zvfxnew", std::nullopt).has_value());
  // Reads the file anew at each call, so it shows the latest state, and returns the line without
  // its line end, or an empty string when the name is not there.
  const auto shadowLine = [&](const std::string& name) {
    const auto shadow = readFile(root / "etc/shadow");
    const auto start = shadow.find(name + ":");
    return start == std::string::npos ? std::string()
                                      : shadow.substr(start, shadow.find('\n', start) - start);
  };
  EXPECT_TRUE(shadowLine("zvfxnew").starts_with("zvfxnew:!")) << shadowLine("zvfxnew");
  // The last three separators with nothing between them mean no inactive days, no expiry day and
  // an empty reserved field.
  EXPECT_TRUE(shadowLine("zvfxnew").ends_with(":::")) << shadowLine("zvfxnew");
  EXPECT_TRUE(std::filesystem::is_directory(root / "home/zvfxnew"));

  // chpasswd reads "name:password" lines, so the colon inside this password shows that only the
  // first one separates.
  ASSERT_TRUE(changes.setPassword("zvfxnew", "N3w pass:word").has_value());
  EXPECT_TRUE(changes.checkPassword("zvfxnew", "N3w pass:word", false));
  // A password with a second line changes nothing at all.
  const auto shadowBefore = readFile(root / "etc/shadow");
  EXPECT_FALSE(changes.setPassword("zvfxnew", "x\nroot:x").has_value());
  EXPECT_EQ(readFile(root / "etc/shadow"), shadowBefore);

  ASSERT_TRUE(changes.setDisabled("zvfxnew", true).has_value());
  // Here the expiry day is 1, followed by the empty reserved field.
  EXPECT_TRUE(shadowLine("zvfxnew").ends_with(":1:")) << shadowLine("zvfxnew");
  EXPECT_FALSE(changes.checkPassword("zvfxnew", "N3w pass:word", false));
  ASSERT_TRUE(changes.setDisabled("zvfxnew", false).has_value());
  // The old password works again without being set anew, so disabling must leave the stored hash
  // alone.
  EXPECT_TRUE(changes.checkPassword("zvfxnew", "N3w pass:word", false));

  // Hidden, with the picture gone; the rest of the file kept.
  writeFile(root / "var/lib/AccountsService/users/zvfxnew",
            "[User]\nLanguage=en\nIcon=/var/lib/AccountsService/icons/zvfxnew\n");
  writeFile(root / "var/lib/AccountsService/icons/zvfxnew", "picture");
  ASSERT_TRUE(changes.setHidden("zvfxnew").has_value());
  ASSERT_TRUE(changes.removePicture("zvfxnew").has_value());
  // The new key goes in straight after the section's header, the Icon line is gone and Language is
  // untouched.
  EXPECT_EQ(readFile(root / "var/lib/AccountsService/users/zvfxnew"),
            "[User]\nSystemAccount=true\nLanguage=en\n");
  EXPECT_FALSE(std::filesystem::exists(root / "var/lib/AccountsService/icons/zvfxnew"));
  // The name becomes part of a file path, and ".." would lead out of the users folder.
  EXPECT_FALSE(changes.setHidden("..").has_value());

  ASSERT_TRUE(changes.createGroup("zvfxgroup", 506).has_value());
  EXPECT_NE(readFile(root / "etc/group").find("zvfxgroup:x:506:"), std::string::npos);
  ASSERT_TRUE(changes.removeUser("zvfxnew").has_value());
  EXPECT_EQ(readFile(root / "etc/passwd").find("zvfxnew"), std::string::npos);
  // The second removal has no account to work on, and that must come back as an error.
  EXPECT_FALSE(changes.removeUser("zvfxnew").has_value());

  EXPECT_EQ(testing_support::machineAccountFiles(), before);
}
