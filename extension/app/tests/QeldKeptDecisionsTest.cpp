// Kept launch decisions in the running service: qeld as a child on fanotify over a tmpfs the
// test mounts, deciding real launches. A decision taken again for a launch with the same facts
// answers as a walk of the policies would; whatever a hostile user changes about the launch
// (another user, another parent, another name for the same file, other content written through
// another mount or renamed over the name) and whatever the administrator changes (the policies,
// the accounts) is decided anew at the next launch.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "extension/app/tests/QeldChild.h"
#include "platform/files/FileVersion.h"
#include "testing/support/Eventually.h"
#include "testing/support/ScratchTmpfs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using contract_tests::idList;

constexpr uid_t kAlice = 1501;
constexpr uid_t kBob = 1502;
constexpr int kDenied = 126;

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeProgram(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
}

// SHA-1 as the hash filters list it: base64.
std::string sha1Base64(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), written);
}

// The program run as the user, with `arguments`: its exit status (126 when the launch itself
// was refused).
int runAs(uid_t uid, const std::vector<std::string>& arguments) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(kDenied);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until the file's times lie `age` back (kept records and decisions need settled files).
void settle(const fs::path& file, std::chrono::milliseconds age) {
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        struct stat status {};
        return ::stat(file.c_str(), &status) == 0 &&
               platform::FileVersion::of(status).settledFor(age);
      },
      30s));
}

class QeldKeptDecisionsTest : public PolicySetFixture {
 protected:
  void SetUp() override {
    auto mounted = testing_support::ScratchTmpfs::mount();
    if (!mounted) GTEST_SKIP() << "kept decisions test skipped: " << mounted.error();
    tmpfs = std::move(*mounted);
    dir = tmpfs->path();
    // The same file system at a second place, mounted before qeld starts (a change of the
    // mounts would empty what qeld keeps anyway).
    other = fs::path(dir.string() + "-bound");
    fs::create_directories(other);
    if (::mount(dir.c_str(), other.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "kept decisions test skipped: no bind mount here";
    bound = true;
    good = contentsOf("/bin/true");
    bad = contentsOf("/bin/false");
    for (const auto* name : {"by-user", "by-parent", "by-name", "by-hash", "by-policy"})
      writeProgram(dir / name, good);
    writeProgram(dir / "parent-a", contentsOf("/bin/sh"));
    writeProgram(dir / "parent-b", contentsOf("/bin/sh"));

    const auto onlyAllProcesses =
        std::string("<AppliesToAllProcesses>true</AppliesToAllProcesses>");
    const auto denying = [&](const std::string& filters) {
      return filters + idList("ApplicationActionIds", {"DENY"}) + onlyAllProcesses;
    };
    database().add({
        item("DenyExecuteContract", "DENY"),
        item("UserContextUnixFilterContract", "ALICE",
             "<SpecificLocalAccountNames><a:string>alice</a:string></SpecificLocalAccountNames>"),
        item("FileSpecificationFilterContract", "BY-USER", "<FileSpec>by-user</FileSpec>"),
        item("FileSpecificationFilterContract", "PARENT-A", "<FileSpec>parent-a</FileSpec>"),
        item("ParentProcessFilterContract", "FROM-A", idList("ManditoryFilterIds", {"PARENT-A"})),
        item("FileSpecificationFilterContract", "BY-PARENT", "<FileSpec>by-parent</FileSpec>"),
        item("FileSpecificationFilterContract", "BY-NAME", "<FileSpec>by-name</FileSpec>"),
        item("FileHashFilterContract", "BAD",
             "<IsIncludeFilter>true</IsIncludeFilter><Sha1Hashes><a:string>" + sha1Base64(bad) +
                 "</a:string></Sha1Hashes>"),
        item("FileSpecificationFilterContract", "BY-POLICY", "<FileSpec>by-policy</FileSpec>"),
        policy("P-USER", "alice's", 1,
               denying(idList("ManditoryFilterIds", {"ALICE"}) +
                       idList("PositiveFileFilterIds", {"BY-USER"}))),
        policy("P-PARENT", "from a", 2,
               denying(idList("ManditoryFilterIds", {"FROM-A"}) +
                       idList("PositiveFileFilterIds", {"BY-PARENT"}))),
        policy("P-NAME", "by name", 3, denying(idList("PositiveFileFilterIds", {"BY-NAME"}))),
        policy("P-HASH", "by hash", 4, denying(idList("PositiveFileFilterIds", {"BAD"}))),
        policy("P-POLICY", "by policy", 5, denying(idList("PositiveFileFilterIds", {"BY-POLICY"}))),
    });
    enable(kPolicies);

    qeld = std::make_unique<qeld_testing::QeldChild>(
        root.path(), qeld_testing::QeldChild::Settings{
                         .fanotifyMount = dir,
                         .passwd = "root:x:0:0:root:/root:/bin/sh\n"
                                   "alice:x:1501:1501:Alice:/home/alice:/bin/sh\n"
                                   "bob:x:1502:1502:Bob:/home/bob:/bin/sh\n",
                         .group = "root:x:0:\nalice:x:1501:\nbob:x:1502:\n",
                         .gshadow = "root:*::\nalice:*::\nbob:*::\n",
                         .shadow = "root:*:1::::::\nalice:*:1::::::\nbob:*:1::::::\n"});
    ASSERT_TRUE(qeld->started());
    // Decisions are kept only under account files that have settled.
    settle(qeld->accountFolder() / "etc/passwd", 2500ms);
  }
  void TearDown() override {
    if (HasFailure() && qeld) std::cerr << qeld->log();
    qeld.reset();
    if (bound) ::umount2(other.c_str(), MNT_DETACH);
    if (!other.empty()) fs::remove(other);
  }

  // The agent configuration enabling the policies, with no server to call.
  void enable(const std::vector<std::string>& policies) {
    auto configuration = configurationEnabling(policies);
    configuration.erase("baseUrl");
    writeConfiguration(configuration);
  }
  // The policies enabled, once qeld has loaded them.
  void reload(const std::vector<std::string>& policies) {
    const auto reloads = [&] {
      constexpr std::string_view kReloaded = "Finished reloading agent configuration";
      const auto log = qeld->log();
      std::size_t count = 0;
      for (auto at = log.find(kReloaded); at != std::string::npos; at = log.find(kReloaded, at + 1))
        ++count;
      return count;
    };
    const auto before = reloads();
    enable(policies);
    ASSERT_TRUE(testing_support::eventually([&] { return reloads() > before; }, 20s));
  }
  // The launch's exit status, three times over: the first decision walks the policies, the
  // others may be answered from what qeld kept; all must agree.
  int launched(uid_t uid, const std::vector<std::string>& arguments) {
    const int first = runAs(uid, arguments);
    for (int again = 0; again < 2; ++again)
      EXPECT_EQ(runAs(uid, arguments), first) << arguments.front() << " answered otherwise";
    return first;
  }
  int launched(uid_t uid, const std::string& name) {
    return launched(uid, std::vector<std::string>{(dir / name).string()});
  }
  // The program started from a shell that stays its parent.
  int launchedFrom(const std::string& parent, const std::string& name) {
    return launched(kBob, {(dir / parent).string(), "-c", (dir / name).string() + "; exit $?"});
  }

  const std::vector<std::string> kPolicies = {"P-USER", "P-NAME", "P-POLICY"};
  std::unique_ptr<testing_support::ScratchTmpfs> tmpfs;
  fs::path dir, other;
  bool bound = false;
  std::string good, bad;
  std::unique_ptr<qeld_testing::QeldChild> qeld;
};

TEST_F(QeldKeptDecisionsTest, EveryChangeAHostileUserMakesIsDecidedAnew) {
  // Another user of the same file.
  EXPECT_EQ(launched(kAlice, "by-user"), kDenied);
  EXPECT_EQ(launched(kBob, "by-user"), 0);
  EXPECT_EQ(launched(kAlice, "by-user"), kDenied);

  // Another name for the same file: a hard link, and the file renamed.
  EXPECT_EQ(launched(kBob, "by-name"), kDenied);
  fs::create_hard_link(dir / "by-name", dir / "linked");
  EXPECT_EQ(launched(kBob, "linked"), 0);
  EXPECT_EQ(launched(kBob, "by-name"), kDenied);
  fs::rename(dir / "by-name", dir / "renamed");
  EXPECT_EQ(launched(kBob, "renamed"), 0);
  fs::rename(dir / "renamed", dir / "by-name");
  EXPECT_EQ(launched(kBob, "by-name"), kDenied);

  // Another parent of the same file. (Its policy is asked in the parent's own pass, where the
  // parent filter asks about the grandparent: that is never kept.)
  auto withParent = kPolicies;
  withParent.push_back("P-PARENT");
  reload(withParent);
  EXPECT_EQ(launchedFrom("parent-a", "by-parent"), kDenied);
  EXPECT_EQ(launchedFrom("parent-b", "by-parent"), 0);
  EXPECT_EQ(launchedFrom("parent-a", "by-parent"), kDenied);

  // Other content under the same name: written in place through the other mount, and a file
  // renamed over the name. (A decision that read the content of a file on a file system that
  // does not stamp every write, such as this tmpfs, is never kept: the hash policy is enabled
  // only now, so that it does not keep the cases above from being kept.)
  reload({"P-HASH"});
  EXPECT_EQ(launched(kBob, "by-hash"), 0);
  writeProgram(other / "by-hash", bad);
  settle(dir / "by-hash", 50ms);
  EXPECT_EQ(launched(kBob, "by-hash"), kDenied);
  writeProgram(other / "by-hash", good);
  settle(dir / "by-hash", 50ms);
  EXPECT_EQ(launched(kBob, "by-hash"), 0);
  writeProgram(dir / "replacement", bad);
  settle(dir / "replacement", 50ms);
  fs::rename(dir / "replacement", dir / "by-hash");
  EXPECT_EQ(launched(kBob, "by-hash"), kDenied);
}

TEST_F(QeldKeptDecisionsTest, TheAdministratorsChangesApplyToTheNextLaunch) {
  // The policies: the one denying the file goes.
  EXPECT_EQ(launched(kBob, "by-policy"), kDenied);
  auto enabled = kPolicies;
  std::erase(enabled, "P-POLICY");
  reload(enabled);
  EXPECT_EQ(launched(kBob, "by-policy"), 0);

  // The accounts: user 1501 is no longer alice.
  EXPECT_EQ(launched(kAlice, "by-user"), kDenied);
  testing_support::writeFile(qeld->accountFolder() / "etc/passwd",
                             "root:x:0:0:root:/root:/bin/sh\n"
                             "carol:x:1501:1501:Carol:/home/carol:/bin/sh\n");
  EXPECT_EQ(launched(kAlice, "by-user"), 0);
  // Settled again: what is kept from now on is kept under the new accounts.
  settle(qeld->accountFolder() / "etc/passwd", 2500ms);
  EXPECT_EQ(launched(kAlice, "by-user"), 0);
}

}  // namespace
