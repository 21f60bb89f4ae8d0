/*
 * Checks that a record survives writing and reading, that spoiled records are refused, and that a
 * process without root's rights takes over the identifiers root recorded. For the last, the same
 * lookups run in this process and in a forked child that has become the nobody user, both over
 * fixture files. The child is asked once before the record is written and once after, so a changed
 * answer can be put down to the record.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "base/config/identity/IOKitRegistry.h"
#include "base/config/identity/MachineIdentityRecord.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "platform/system/linux/LinuxMachineFacts.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

const MachineIdentityRecord kRecord{uuidLiteral("B9F0882A-D26B-4745-BCF6-88AA1DC87600"),
                                    "S-1-5-21-1-2-3"};

// The machine's facts as Linux gives them, from fixture files: a DMI UUID for root only, and a
// machine id that derives another identifier.
class MachineFactsFixture {
 public:
  explicit MachineFactsFixture(const testing_support::TestRoot& root) : dmi_(root / "/sys/dmi") {
    writeFile(dmi_ / "product_uuid", "4c4c4544-0037-3010-8052-b4c04f4e4a32\n");
    ::chmod((dmi_ / "product_uuid").c_str(), 0400);
    platform::LinuxMachineFacts::Sources sources;
    sources.dmiFolder = dmi_;
    // Fixed bytes in place of the real machine id make the fallback identifier the same wherever
    // the test runs.
    sources.appSpecificId = [] {
      return std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    };
    // Set for the whole process before the fork, so the child inherits the same facts.
    platform::setMachineFactsForTesting(std::make_shared<platform::LinuxMachineFacts>(sources));
  }
  // The sources point into the test root, so they are withdrawn before it goes; the root must be
  // declared ahead of the fixture.
  ~MachineFactsFixture() { platform::setMachineFactsForTesting(nullptr); }

 private:
  fs::path dmi_;
};

struct Identifiers {
  std::string agentIdentifier;
  std::string machineSecurityIdentifier;
  friend bool operator==(const Identifiers&, const Identifiers&) = default;
};

// A failed lookup becomes "none", so that each result fits on one line of the pipe and can still
// be compared.
Identifiers identifiersHere() {
  const auto uuid = IOKitRegistry::platformUUID();
  const auto sid = AccountSecurityIdentifiers::machineIdentifier();
  return {uuid.value_or("none"), sid ? sid->stringValue() : "none"};
}

// The identifiers a process of the nobody user sees on this machine.
std::optional<Identifiers> identifiersOfNobody() {
  int pipe[2];
  if (::pipe(pipe) != 0) return std::nullopt;
  // A separate process is needed because giving up root cannot be undone, and the tests that
  // follow would lose their rights.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    // Groups go first, then the group id, then the user id: once the user id is given up, the
    // process may no longer change the others. Setting the real, effective and saved ids together
    // leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(1);
    const auto seen = identifiersHere();
    // One identifier per line. The child leaves through _exit, so it neither runs the exit
    // handlers inherited from the parent nor carries on with the tests.
    const std::string text = seen.agentIdentifier + "\n" + seen.machineSecurityIdentifier + "\n";
    ::_exit(::write(pipe[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                            : 1);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[256];
  // The loop ends at end of file, which comes only because the parent has closed its own write end
  // above; otherwise read would wait forever.
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto newline = text.find('\n');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || newline == std::string::npos)
    return std::nullopt;
  // Both line ends are dropped: for "A\nB\n" the size is 4 and the first newline is at 1, so the
  // second part has 4 - 1 - 2 = 1 character, "B".
  return Identifiers{text.substr(0, newline), text.substr(newline + 1, text.size() - newline - 2)};
}

}  // namespace

TEST(MachineIdentityRecordTest, RoundTripsAndRefusesRecordsThatCannotBeTrusted) {
  testing_support::TestRoot root;
  // A missing file is a success that holds nothing, so an error would fail this check too.
  EXPECT_EQ(MachineIdentityRecord::read(), std::nullopt) << "no record yet";
  ASSERT_TRUE(kRecord.write());
  EXPECT_EQ(fs::status(MachineIdentityRecord::path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  const auto read = MachineIdentityRecord::read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, kRecord);

  // Each case starts from a good record and spoils one thing, so that a refusal can be put down to
  // it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"writable by others", [](const fs::path& file) { ::chmod(file.c_str(), 0666); }},
      {"not JSON", [](const fs::path& file) { writeFile(file, "agentIdentifier"); }},
      {"no security identifier",
       [](const fs::path& file) {
         writeFile(file, R"({"agentIdentifier": "B9F0882A-D26B-4745-BCF6-88AA1DC87600"})");
       }},
      {"zero identifier",
       [](const fs::path& file) {
         writeFile(file, R"({"agentIdentifier": "00000000-0000-0000-0000-000000000000",
                             "machineSecurityIdentifier": "S-1-5-21-1-2-3"})");
       }},
      {"a link",
       [](const fs::path& file) {
         // The target is the intact record, so only the refusal to follow links can make this read
         // fail.
         fs::rename(file, file.string() + ".real");
         fs::create_symlink(file.string() + ".real", file);
       }},
      {"a FIFO",
       [](const fs::path& file) {
         // A plain blocking open of a FIFO without a writer would hang, so this case also shows
         // that the read does not wait.
         fs::remove(file);
         ::mkfifo(file.c_str(), 0644);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(MachineIdentityRecord::path());
    // Removing a link leaves its target in place, so the file renamed by the link case has to go
    // separately.
    fs::remove(MachineIdentityRecord::path().string() + ".real");
    ASSERT_TRUE(kRecord.write());
    c.spoil(MachineIdentityRecord::path());
    // An expected that holds nullopt counts as true, so this asks for an error and not merely for
    // an absent record.
    EXPECT_FALSE(MachineIdentityRecord::read());
  }
}

// The firmware's UUID is root's only: without the record an ordinary user's program derives its
// identifiers from the machine id and disagrees with every root program of the agent.
TEST(MachineIdentityRecordTest, AnOrdinaryUsersProgramSeesTheIdentifiersRootRecorded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
  // The folder is then opened to other users, so that the child can reach the record below it.
  testing_support::TestRoot root;
  ::chmod(root.path().c_str(), 0755);
  const MachineFactsFixture facts(root);
  const Identifiers ofRoot = identifiersHere();
  EXPECT_EQ(ofRoot.agentIdentifier, "B9F0882A-D26B-4745-BCF6-88AA1DC87600")
      << "derived from the DMI UUID, never the DMI UUID itself";

  const auto before = identifiersOfNobody();
  ASSERT_TRUE(before);
  EXPECT_NE(*before, ofRoot) << "the nobody user cannot read the DMI UUID";

  // What the core daemon records at its start.
  const auto uuid = Uuid::parse(ofRoot.agentIdentifier);
  ASSERT_TRUE(uuid);
  ASSERT_TRUE((MachineIdentityRecord{*uuid, ofRoot.machineSecurityIdentifier}.write()));
  // The first group of the DMI UUID must not appear in either letter case, since every user can
  // read this file.
  EXPECT_EQ(readFile(MachineIdentityRecord::path()).find("4C4C4544"), std::string::npos);
  EXPECT_EQ(readFile(MachineIdentityRecord::path()).find("4c4c4544"), std::string::npos);

  EXPECT_EQ(identifiersOfNobody(), ofRoot);
  EXPECT_EQ(identifiersHere(), ofRoot) << "root keeps deriving its own";
}
