/*
 * Checks how process records are built, cached and matched to live processes on Linux, using real
 * child processes, Mach-O samples and account files written under a per-test root. A record comes
 * from a lookup by pid, a decision buffer, a candidate, or a pid with a path; the tests then ask
 * it for parent, start time, certificates and user. The known-process table, the launch facts in
 * force, the directory service and the settled age are reached through static calls and not
 * through the fixture. Tests that replace the directory service or the settled age therefore put
 * them back at their end. Within a test the steps build on each other, so their order matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/security/AccountSecurityIdentifiers.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/ProcessFacts.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/packages/PackageWriter.h"
#include "testing/support/CertificateChain.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TestRoot.h"

using qel::QELProcInfo;

namespace {

// Input only: the tests read samples from here and write their altered copies under the test root.
const std::filesystem::path kProcInfoFiles = ZV_MACHO_FILES_DIR;

// Builds an evaluate message for one launch. The fixed user, group and vnode ids are the values
// RecordFromADecisionBuffer expects back, so change them in both places.
qel::DecisionMessage message(std::int32_t pid, std::int32_t ppid, const std::string& path,
                             const std::string& arguments, const std::string& name) {
  qel::DecisionMessage buffer;
  buffer.type = qel::DecisionMessage::kTypeEvaluate;
  buffer.pid = pid;
  buffer.ppid = ppid;
  buffer.euid = 501;
  buffer.egid = 20;
  // Has a bit set above the low 32, so a record that narrowed the id would hold 0x42 and fail the
  // comparison.
  buffer.vnodeId = 0x0000000100000042;
  qel::populateBufferFromString(path, buffer.path, sizeof buffer.path);
  qel::populateBufferFromString(arguments, buffer.arguments, sizeof buffer.arguments);
  qel::populateBufferFromString(name, buffer.procName, sizeof buffer.procName);
  return buffer;
}

class QELProcInfoTest : public ::testing::Test {
 protected:
  // The caller picks the file name because several tests depend on it: a name longer than the
  // kernel keeps, or a .pkg ending. The mode makes the copy executable, which a child process
  // started from it needs.
  std::filesystem::path copy(const std::filesystem::path& from, const std::string& name) {
    const auto path = root_ / "/tmp" / name;
    testing_support::writeFile(path, testing_support::readFile(from));
    ::chmod(path.c_str(), 0755);
    return path;
  }
  testing_support::TestRoot root_;
  // No test uses it by name; it holds for as long as the fixture lives and is destroyed before
  // root_, as members go in reverse order.
  testing_support::ScopedMachineFacts facts_;
};

}  // namespace

TEST_F(QELProcInfoTest, ParsersOfProcEntries) {
  // The name holds spaces and brackets, so it has to end at the last closing bracket; splitting
  // the line at spaces would shift the later fields. Counting the pid as the first field and the
  // whole name as the second, the parent id is the 4th, 17, and the start time the 22nd, 98765.
  auto stat = qel::ProcessFacts::parseStat(
      "4242 (a (tricky) name) S 17 4242 4242 0 -1 4194560 96 0 0 0 0 0 0 0 20 0 1 0 98765 1 2");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->name, "a (tricky) name");
  EXPECT_EQ(stat->ppid, 17);
  EXPECT_EQ(stat->startTime, 98765u);
  // Cut off before the start time, the line gives no result at all, not a partly filled one. The
  // next line has no bracketed name and fares the same.
  EXPECT_FALSE(qel::ProcessFacts::parseStat("4242 (cut off) S 17 4242"));
  EXPECT_FALSE(qel::ProcessFacts::parseStat("no name at all"));
  // Real and effective ids differ in both lines (1000 and 0, 100 and 20), so reading the wrong
  // column shows.
  auto ids =
      qel::ProcessFacts::parseStatusIds("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t100\t20\t20\t20\n");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->uid, 0u);  // the effective one
  EXPECT_EQ(ids->gid, 20u);
  // One column has no effective id, and the Gid line is absent too.
  EXPECT_FALSE(qel::ProcessFacts::parseStatusIds("Name:\tx\nUid:\t1000\n"));
  // A name cut at 15 bytes takes the executable's.
  EXPECT_EQ(qel::ProcessFacts::fullName("a-very-long-pro", "/usr/bin/a-very-long-program"),
            "a-very-long-program");
  // The executable's name replaces a 15-byte one only if it begins with it; "other" does not, so
  // the cut name stays.
  EXPECT_EQ(qel::ProcessFacts::fullName("a-very-long-pro", "/usr/bin/other"), "a-very-long-pro");
  // Five bytes were never cut, so the name stands even though the executable's begins with it.
  EXPECT_EQ(qel::ProcessFacts::fullName("short", "/usr/bin/short-and-more"), "short");
}

TEST_F(QELProcInfoTest, RecordOfARealChild) {
  // The name has 24 bytes, more than the 15 the kernel keeps, so the full name expected below has
  // to come from the executable's path.
  const auto program = copy("/bin/sleep", "a-very-long-program-name");
  testing_support::ChildProcess child({program.string(), "30"});
  auto record = QELProcInfo::getKnownProcessInfoForPid(child.pid());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->fileInfo->path(), program.string());
  EXPECT_EQ(record->ppid, ::getpid());
  EXPECT_EQ(record->uid, ::geteuid());
  // No buffer names a launching process here, so parentName() gives the name of the process
  // itself.
  EXPECT_EQ(record->parentName(), "a-very-long-program-name");
  EXPECT_EQ(record->startTime(), qel::ProcessFacts::startTimeOf(child.pid()));
  // Compares pointers: the second lookup has to return the same object, not an equal one.
  EXPECT_EQ(QELProcInfo::getKnownProcessInfoForPid(child.pid()), record);  // kept
  auto parent = record->getParentProcInfo();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->pid, ::getpid());
  EXPECT_TRUE(record->hasParentProcInfo());
  // The record keeps the parent it found, whatever the known-process table holds later; a
  // changed ppid is looked up again.
  QELProcInfo::processDidExitWithId(::getpid());
  EXPECT_EQ(record->getParentProcInfo(), parent);
  // The child becomes its own parent for a moment; what counts is a live pid different from the
  // one the kept parent was found for.
  record->ppid = child.pid();
  ASSERT_TRUE(record->getParentProcInfo());
  EXPECT_EQ(record->getParentProcInfo()->pid, child.pid());
  record->ppid = ::getpid();

  // A pid reused after a missed exit: the entry of the earlier process is not handed out.
  // Start times count clock ticks (10 ms): the second process must start in a later one.
  ::usleep(50000);
  testing_support::ChildProcess other({"/bin/sleep", "30"});
  // Files the first child's record under the second child's pid, as a missed exit would leave it.
  // The pid is alive, so only the differing start time can tell that the entry is stale.
  QELProcInfo::setKnownProcessInfoForPid(other.pid(), record);
  auto fresh = QELProcInfo::getKnownProcessInfoForPid(other.pid());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, record);
  // The record's path has its links resolved, so the expected path needs the same where /bin is a
  // link.
  EXPECT_EQ(fresh->fileInfo->path(), std::filesystem::canonical("/bin/sleep").string());

  // Ended but not reaped, a process still holds its pid: its record still stands for it.
  child.kill(SIGKILL);
  siginfo_t ended{};
  // WNOWAIT waits for the end of the child but leaves it unreaped. A plain wait would free the
  // pid, and the lookup below would then test a process already gone.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(QELProcInfo::getKnownProcessInfoForPid(child.pid()), record);
  // A process gone, or one whose executable was deleted, gives nothing and caches nothing.
  child.wait();
  EXPECT_EQ(QELProcInfo::getKnownProcessInfoForPid(child.pid()), nullptr);
  const auto doomed = copy("/bin/sleep", "doomed");
  testing_support::ChildProcess deleted({doomed.string(), "30"});
  // Waits up to about a second (100 times 10 ms) until the child really runs the copy. Before its
  // exec the link names another program, and removing the file that early would keep the copy from
  // starting.
  for (int i = 0; i < 100 && std::filesystem::read_symlink(
                                 "/proc/" + std::to_string(deleted.pid()) + "/exe") != doomed;
       ++i)
    ::usleep(10000);
  std::filesystem::remove(doomed);
  EXPECT_EQ(QELProcInfo::getKnownProcessInfoForPid(deleted.pid()), nullptr);
  // A new file at the old path is not the image the process runs, so the path existing again must
  // not bring a record back.
  testing_support::writeFile(doomed, "not the program any more");
  EXPECT_EQ(QELProcInfo::getKnownProcessInfoForPid(deleted.pid()), nullptr);

  // Synthetic pids have no /proc entry; their records stay.
  QELProcInfo::setKnownProcessInfoForPid(qel::kSyntheticProcessId, record);
  // The record's own process is gone by now and its pid differs from the key, yet it is returned:
  // the check against the live process does not apply to synthetic pids. An explicit exit removes
  // it below.
  EXPECT_EQ(QELProcInfo::getKnownProcessInfoForPid(qel::kSyntheticProcessId), record);
  QELProcInfo::processDidExitWithId(qel::kSyntheticProcessId);
  EXPECT_EQ(QELProcInfo::getKnownProcessInfoForPid(qel::kSyntheticProcessId), nullptr);
}

TEST_F(QELProcInfoTest, RecordFromADecisionBuffer) {
  // The buffer describes the program being started; /proc still shows the one before.
  testing_support::ChildProcess child({"/bin/sleep", "30"});
  const auto program = copy(kProcInfoFiles / "signed-arm64", "launched");
  struct Case {
    std::string arguments;
    std::string commandLine;
    std::vector<std::string> array;
  };
  // Arguments are separated by newlines and the first one, the program, is dropped; the rest are
  // joined with spaces. "/bin/ls\n" leaves one empty argument: its command line equals that of
  // "/bin/ls", but its array holds one empty string instead of nothing.
  const Case cases[] = {
      {"/bin/ls\n-l\n/tmp", "-l /tmp", {"-l", "/tmp"}},
      {"/bin/ls", "", {}},
      {"", "", {}},
      {"/bin/ls\n", "", {""}},
  };
  for (const auto& test : cases) {
    auto record = QELProcInfo::initWithMessage(
        message(child.pid(), ::getpid(), program, test.arguments, "zsh"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->fileInfo->path(), program.string());
    // The buffer's process name, that of the program running before the launch, becomes the parent
    // name.
    EXPECT_EQ(record->parentName(), "zsh");
    EXPECT_EQ(record->uid, 501u);
    EXPECT_EQ(record->gid, 20u);
    EXPECT_EQ(record->vnode_id, 0x0000000100000042u);
    // The raw argument text is kept here with its newlines and the program's own name.
    EXPECT_EQ(record->utility, test.arguments);
    EXPECT_EQ(record->Commandline, test.commandLine) << test.arguments;
    EXPECT_EQ(record->CommandlineArray, test.array) << test.arguments;
    EXPECT_TRUE(record->isInteractiveProcess());
  }
  // A buffer whose path names nothing gives no record.
  EXPECT_FALSE(QELProcInfo::initWithMessage(message(child.pid(), 1, "/nonexistent/x", "", "zsh")));

  // The same kind of record without a buffer. The ids differ from those in message(), so each
  // source can be told apart.
  auto candidate = QELProcInfo::initWithCandidate({.pid = child.pid(),
                                                   .ppid = ::getpid(),
                                                   .source = program.string(),
                                                   .uid = 502,
                                                   .gid = 21,
                                                   .vnodeId = 77,
                                                   .processName = "cp"});
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->parentName(), "cp");
  EXPECT_EQ(candidate->uid, 502u);
  // With a parent id given and no buffer, the ids stay 0.
  auto bare = QELProcInfo::initWithProcessId(child.pid(), 1, program.string());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->isInteractiveProcess());
  EXPECT_FALSE(bare->AdvancedInfoProcessed);
  // Unlike the bare record above, one made with its parent's record at hand is marked as processed
  // from the start.
  auto withParent = QELProcInfo::initWithProcessIdAndParent(child.pid(), bare, program.string());
  EXPECT_TRUE(withParent->AdvancedInfoProcessed);
}

TEST_F(QELProcInfoTest, ALaunchRecordTakesTheStartTimeItsEventCarriedAndOnlyForItsPid) {
  testing_support::ChildProcess child({"/bin/sleep", "30"});
  const auto program = copy(kProcInfoFiles / "signed-arm64", "launched");
  const auto real = qel::ProcessFacts::startTimeOf(child.pid());
  // Has to stop the test on failure, as the value is dereferenced next.
  ASSERT_TRUE(real);
  // A value /proc would never give, so that where it came from shows.
  const unsigned long long carried = *real + 12345;
  struct Case {
    const char* what;
    std::optional<qel::LaunchFacts> facts;
    std::optional<unsigned long long> expected;
  };
  // The carried time counts only when the facts are for the pid being recorded and hold a start
  // time; in the other rows the record falls back to what /proc gives.
  const Case cases[] = {
      {"no facts in force", std::nullopt, real},
      {"facts of this launch", qel::LaunchFacts{child.pid(), carried}, carried},
      {"facts of another pid", qel::LaunchFacts{::getpid(), carried}, real},
      {"facts without a start time", qel::LaunchFacts{child.pid(), std::nullopt}, real},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // Optional so that the first case runs with no facts in force. Declared inside the loop, it
    // ends before the next case sets its own.
    std::optional<qel::LaunchFacts::Scope> scope;
    if (test.facts) scope.emplace(*test.facts);
    const auto record =
        QELProcInfo::initWithMessage(message(child.pid(), ::getpid(), program, "", "zsh"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->startTime(), test.expected);
  }
  // A launch's process held by the pidfd its event named: its start time is not read, and its
  // record stands for it exactly while it holds its pid.
  {
    auto opened = platform::ProcessHandle::open(child.pid());
    ASSERT_TRUE(opened);
    // Moves the handle out of opened, which must not be used afterwards. Shared, because the
    // launch facts take it while the test goes on asking it below.
    const auto held = std::make_shared<const platform::ProcessHandle>(std::move(*opened));
    // Declared outside the scope, so the checks run after the facts have ended: what the record
    // knows must already be in it.
    std::shared_ptr<QELProcInfo> record;
    {
      const qel::LaunchFacts::Scope scope({.pid = child.pid(), .process = held});
      record = QELProcInfo::initWithMessage(message(child.pid(), ::getpid(), program, "", "zsh"));
    }
    ASSERT_TRUE(record);
    // The table above also has facts without a start time, and there /proc was read; the handle
    // makes the difference.
    EXPECT_EQ(record->startTime(), std::nullopt);
    // The rest applies only where the handle can vouch for the pid. The reaping has to come after
    // the first isCurrent(), since it frees the pid.
    if (held->holdsPid()) {
      EXPECT_TRUE(record->isCurrent());
      child.kill(SIGKILL);
      child.wait();
      EXPECT_FALSE(record->isCurrent()) << "a reaped process's record still stood for its pid";
    }
  }
  // The facts end with their scope, and a nested scope gives the outer one back.
  {
    const qel::LaunchFacts::Scope outer({child.pid(), carried});
    { const qel::LaunchFacts::Scope inner({::getpid(), 1}); }
    // The inner scope has already ended on the line above, so this must be the outer one's facts
    // and not null.
    ASSERT_NE(qel::LaunchFacts::current(), nullptr);
    EXPECT_EQ(qel::LaunchFacts::current()->pid, child.pid());
  }
  EXPECT_EQ(qel::LaunchFacts::current(), nullptr);
}

TEST_F(QELProcInfoTest, SigningCertificatesAndUsers) {
  // Serves as the list of trusted roots, so it has to be in place before any chain is asked for.
  testing_support::writeFile(root_ / "/etc/ssl/certs/ca-certificates.crt",
                             testing_support::readFile(kProcInfoFiles / "codesigning/root.pem"));
  std::string plistChanged = testing_support::readFile(kProcInfoFiles / "cms-arm64");
  // Flips the case of the identifier's first letter, 'c' (0x63) to 'C' (0x43), so the file keeps
  // its length and layout.
  plistChanged[plistChanged.find("com.velmora.test.hello")] ^= 0x20;
  testing_support::writeFile(root_ / "/tmp/plist-changed", plistChanged);
  std::string codeChanged = testing_support::readFile(kProcInfoFiles / "cms-arm64");
  // The offset fits this one sample; if cms-arm64 is rebuilt, it has to be found again.
  codeChanged[840] ^= 0x01;  // inside __text, before the Info.plist section
  testing_support::writeFile(root_ / "/tmp/code-changed", codeChanged);

  const std::pair<std::filesystem::path, std::size_t> cases[] = {
      {copy(kProcInfoFiles / "cms-arm64", "signed"), 3},
      {root_ / "/tmp/plist-changed", 3},  // only the Info.plist fails: the chain still counts
      {root_ / "/tmp/code-changed", 0},
      {copy(kProcInfoFiles / "signed-arm64", "adhoc"), 0},
      // A ".pkg" file never goes to the code-signature check, even when it holds signed code;
      // the extension is compared case-sensitively.
      {copy(kProcInfoFiles / "cms-arm64", "installer.pkg"), 0},
      {copy(kProcInfoFiles / "cms-arm64", "installer.PKG"), 3},
  };
  // Started before the loop, because the message about installer.pkg is logged while its record is
  // asked for certificates.
  testing_support::LogCapture log;
  for (const auto& [path, count] : cases) {
    // Pid 1 is just a placeholder: with a path given, the record describes that file.
    auto record = QELProcInfo::initWithProcessId(1, 1, path.string());
    ASSERT_TRUE(record) << path;
    const auto chain = record->getSigningCertificates();
    EXPECT_EQ(chain.size(), count) << path;
    // front() on an empty vector is undefined, so the names are compared only where a chain is
    // expected. The leaf is the chain's first certificate.
    if (count) {
      EXPECT_EQ(chain.front().cn(), "Velmora Test Developer");
      EXPECT_EQ(record->getLeafCertificate()->cn(), "Velmora Test Developer");
    }
  }
  EXPECT_TRUE(log->contains("Unable to open installer package '" +
                            (root_ / "/tmp/installer.pkg").string()));

  testing_support::writeFile(root_ / "/accounts/etc/passwd",
                             "alice:x:1501:1501::/home/alice:/bin/sh\n");
  testing_support::writeFile(root_ / "/accounts/etc/group",
                             "alice:x:1501:\nstaff:x:20:alice\nwheel:x:0:\n");
  platform::setDirectoryServiceForTesting(
      std::make_shared<platform::AccountFilesDirectory>(root_ / "/accounts"));
  auto record =
      QELProcInfo::initWithProcessId(1, 1, copy(kProcInfoFiles / "hello-arm64", "user").string());
  // The record was made from a pid and a path, which leaves the user id at 0, so it is set by
  // hand.
  record->uid = 1501;
  EXPECT_EQ(record->getUserName(), "alice");
  EXPECT_EQ(record->getFullUserName(), "Test Machine\\alice");
  // The event processor's identifier for the same account: one rule for both.
  EXPECT_EQ(record->getUserSid(), zv::AccountSecurityIdentifiers::forUserId(1501)->stringValue());
  // Group 20 lists alice as a member. Group 1501 lists nobody and counts because it is her primary
  // group in passwd. Group 0 exists without her, and user 4242 does not exist.
  EXPECT_TRUE(qel::QELUserInfo::isUIDMemberOfGroupId(1501, 20));
  EXPECT_TRUE(qel::QELUserInfo::isUIDMemberOfGroupId(1501, 1501));
  EXPECT_FALSE(qel::QELUserInfo::isUIDMemberOfGroupId(1501, 0));
  EXPECT_FALSE(qel::QELUserInfo::isUIDMemberOfGroupId(4242, 20));
  // The fixture does not undo this setting; left in place, it would serve alice's files to later
  // tests in the same process.
  platform::setDirectoryServiceForTesting(nullptr);

  std::string original;
  const uid_t before = ::geteuid();
  EXPECT_FALSE(qel::isTranslocatedURL("/Applications/Hello.app", 1501, &original));
  EXPECT_EQ(::geteuid(), before);  // no credential ever changes
  EXPECT_TRUE(original.empty());
}

// A user's name is looked up by an index of the account files' parse: it follows every change
// of the files and every other account directory, and keeps the first entry of an id.
TEST_F(QELProcInfoTest, AUserNameFollowsEveryChangeOfTheAccountFiles) {
  const auto first = root_ / "/accounts-a";
  const auto second = root_ / "/accounts-b";
  // The left side is a filesystem path here, and an absolute right side would replace it, so this
  // part has no leading slash.
  const auto passwd = first / "etc/passwd";
  testing_support::writeFile(second / "etc/passwd", "zed:x:1501:1:::\n");
  int version = 0;  // each version of the file dated apart from the others
  // Writes a side file and renames it over the old one, so the path turns to the new content in
  // one step. The lambda returns void because a failing ASSERT leaves it with a plain return.
  const auto write = [&](const std::string& text) {
    testing_support::writeFile(passwd.string() + ".new", text);
    std::filesystem::rename(passwd.string() + ".new", passwd);
    // The list is evaluated left to right: the first entry raises version and the second reads the
    // raised value. Both times are 1000060 on the first call and 1000120 on the second.
    const struct timespec times[2] = {{1000000 + 60 * ++version, 0}, {1000000 + 60 * version, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, passwd.c_str(), times, 0), 0);
  };
  // Parses are kept at once, so that a kept one is what each lookup meets.
  platform::AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(0));
  const auto useDirectory = [](const std::filesystem::path& prefix) {
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(prefix));
  };
  useDirectory(first);
  struct Step {
    std::string passwd;
    std::vector<std::pair<uid_t, std::optional<std::string>>> names;
  };
  // The first step has two entries for 1501, and ann, the earlier, wins. The second drops bob,
  // whose name must not linger. In the third, the line starting with '#' and the id with a leading
  // zero do not count, so 1502 falls to fay.
  const std::vector<Step> steps = {
      {"ann:x:1501:1:::\nbob:x:1502:1:::\nann2:x:1501:1:::\n",
       {{1501, "ann"}, {1502, "bob"}, {1503, std::nullopt}}},
      {"cal:x:1501:1:::\n", {{1501, "cal"}, {1502, std::nullopt}}},
      {"#dee:x:1502:1:::\neve:x:01502:1:::\nfay:x:1502:1:::\n",
       {{1501, std::nullopt}, {1502, "fay"}}},
  };
  for (const auto& step : steps) {
    write(step.passwd);
    for (const auto& [uid, name] : step.names) {
      EXPECT_EQ(qel::QELUserInfo::getUserNameForUid(uid), name) << step.passwd << uid;
      EXPECT_EQ(qel::QELUserInfo::getUserNameForUid(uid), name)
          << step.passwd << uid;  // once indexed
    }
  }
  // A name edited in place, the file's length unchanged.
  {
    // Opening for both reading and writing keeps the content, and the three bytes replace "#de".
    // The block closes the stream, so the write is finished before the file is dated below.
    std::fstream file(passwd, std::ios::in | std::ios::out);
    file << "dee";  // "#dee" becomes "deee"
  }
  const struct timespec times[2] = {{1000000 + 60 * ++version, 0}, {1000000 + 60 * version, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, passwd.c_str(), times, 0), 0);
  // The line no longer starts with '#', so it counts and comes before fay's.
  EXPECT_EQ(qel::QELUserInfo::getUserNameForUid(1502), "deee");
  write("dee:x:1502:1:::\n");
  EXPECT_EQ(qel::QELUserInfo::getUserNameForUid(1502), "dee");
  // Another directory is another parse; coming back finds the first again.
  useDirectory(second);
  EXPECT_EQ(qel::QELUserInfo::getUserNameForUid(1501), "zed");
  EXPECT_EQ(qel::QELUserInfo::getUserNameForUid(1502), std::nullopt);
  // A new directory object over the first prefix, so the answer cannot come from state held in the
  // earlier object.
  useDirectory(first);
  EXPECT_EQ(qel::QELUserInfo::getUserNameForUid(1502), "dee");
  // A file missing gives no name, not the last one indexed.
  std::filesystem::remove(passwd);
  // The last answer for this id was "dee", which a stale index would still give.
  EXPECT_EQ(qel::QELUserInfo::getUserNameForUid(1502), std::nullopt);
  platform::AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(2));
  platform::setDirectoryServiceForTesting(nullptr);
}

TEST_F(QELProcInfoTest, InstallerPackagesGiveTheChainOfTheirOwnSignature) {
  const auto& chain = testing_support::CertificateChain::shared();
  // Leaf first, then intermediate and root: the order in which the record is expected to return
  // them.
  const std::vector<std::vector<std::uint8_t>> members{
      testing_support::CertificateChain::readDer(chain.leaf.der),
      testing_support::CertificateChain::readDer(chain.intermediate.der),
      testing_support::CertificateChain::readDer(chain.root.der)};
  auto save = [&](const std::string& name, const testing_support::PackageLayout& layout) {
    const auto bytes = testing_support::writePackage(layout).bytes;
    const auto path = root_ / "/tmp" / name;
    testing_support::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  };
  testing_support::PackageLayout signedLayout;
  // The signature is made by a callback that gets the package's checksum and signs it with the
  // chain's key; members are the certificates stored beside it.
  signedLayout.signatures = {
      {"signature", "RSA", [&](auto checksum) { return chain.signRsa(checksum); }, members}};
  const auto signedPackage = save("signed.pkg", signedLayout);
  const auto cut = root_ / "/tmp/cut.pkg";
  const auto whole = testing_support::readFile(signedPackage);
  // Half the bytes remain, so the package can no longer be opened.
  testing_support::writeFile(cut, whole.substr(0, whole.size() / 2));

  struct Case {
    std::filesystem::path path;
    std::vector<std::vector<std::uint8_t>> chain;
    std::string line;  // the record's, when the package cannot be opened
  };
  // The unsigned and the cut package both give an empty chain; only the log line tells "no
  // signature" from "could not be opened".
  const Case cases[] = {
      {signedPackage, members, ""},
      {save("unsigned.pkg", {}), {}, ""},
      {cut, {}, "Unable to open installer package '" + cut.string() + "': offset or size out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // A fresh capture for each case, so a line logged for one package cannot count for the next.
    testing_support::LogCapture log;
    auto record = QELProcInfo::initWithProcessId(1, 1, c.path.string());
    ASSERT_TRUE(record);
    std::vector<std::vector<std::uint8_t>> chainOfRecord;
    for (const auto& certificate : record->getSigningCertificates())
      chainOfRecord.push_back(certificate.data());
    EXPECT_EQ(chainOfRecord, c.chain);
    EXPECT_EQ(log->contains("Unable to open installer package"), !c.line.empty());
    if (!c.line.empty()) {
      EXPECT_TRUE(log->contains(c.line));
    }
  }
}

TEST_F(QELProcInfoTest, SyntheticProcessIdsLieAboveEveryRealOne) {
  std::ifstream limit("/proc/sys/kernel/pid_max");
  std::int64_t pidMax = 0;
  limit >> pidMax;
  EXPECT_LE(pidMax, qel::kRealProcessIdLimit);
  // Besides the two fixed ids, this takes the sudo ids derived from the lowest and the highest
  // real pid, the two ends of their range.
  for (const auto pid :
       {qel::kSyntheticParentProcessId, qel::kSyntheticProcessId, qel::sudoSubprocessPid(1),
        qel::sudoSubprocessPid(qel::kRealProcessIdLimit - 1)})
    EXPECT_TRUE(qel::isSyntheticProcessId(pid)) << pid;
  // The limit itself is exclusive: the last id below it is still a real one.
  EXPECT_FALSE(qel::isSyntheticProcessId(qel::kRealProcessIdLimit - 1));

  // Two things are needed to count as a future sudo subprocess: a pid derived by sudoSubprocessPid
  // and the parent name "sudo". The checks below take away one at a time.
  auto record = QELProcInfo::initWithProcessId(qel::sudoSubprocessPid(4321), 1, "/bin/sh");
  ASSERT_TRUE(record);
  record->setParentName("sudo");
  EXPECT_TRUE(record->isFutureSudoSubprocess());
  // The parent name is still "sudo", so the pid alone decides.
  for (const auto pid : {qel::kSudoSubprocessPidOffset, 100001, 4321}) {
    record->pid = pid;
    EXPECT_FALSE(record->isFutureSudoSubprocess()) << pid;
  }
  // Restores the derived pid, so that the refusal below is due to the name "bash" alone.
  record->pid = qel::sudoSubprocessPid(4321);
  record->setParentName("bash");
  EXPECT_FALSE(record->isFutureSudoSubprocess());
}
