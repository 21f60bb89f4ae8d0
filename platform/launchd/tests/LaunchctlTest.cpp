// The launchd layer's backends on job files in a temporary system root: systemd with the
// system's own systemctl and systemd-analyze working on the root, the recording stand-in, and
// none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/launchd/JobDefinition.h"
#include "platform/launchd/NoServiceManagerLaunchctl.h"
#include "platform/launchd/RecordingLaunchctl.h"
#include "platform/launchd/linux/SystemdLaunchctl.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/Locations.h"
#include "testing/support/TestRoot.h"

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// The same identifier stands in the labels and in the runschedule arguments below, and the two
// labels differ only in their last word, so a mix-up of the two jobs shows in the file names.
const std::string kBootLabel =
    "com.velmora.agent.0E0A0021-7C1D-4E2B-9A55-000000000021.trigger.boot";
const std::string kLogonLabel =
    "com.velmora.agent.0E0A0021-7C1D-4E2B-9A55-000000000021.trigger.logon";

// Each test gets a root of its own, in which the helpers write job files and the program they
// name, so jobs loaded by one test are not there for the next.
class LaunchctlTest : public ::testing::Test {
 protected:
  // The folder alone carries the kind: a boot job lies among the daemons, a logon job among the
  // agents, and JobIdentity::of reads the kind back from that path.
  fs::path jobFile(const std::string& label, JobKind kind) const {
    return root /
           (kind == JobKind::boot ? SystemRoot::kLaunchDaemonsFolder
                                  : SystemRoot::kLaunchAgentsFolder) /
           (label + ".plist");
  }
  // A job file as the scheduler writes one, with its program and working directory.
  fs::path writeJob(const std::string& label, JobKind kind,
                    PlistValue::Array arguments = {"zvagentctl", "runschedule",
                                                   "0E0A0021-7C1D-4E2B-9A55-000000000021", "-r"}) {
    const auto file = jobFile(label, kind);
    // The first argument is a bare program name by default, not a path, so the tests also cover
    // how the reader finds the program's full path.
    writeFile(file, serializePropertyList(
                        PlistValue(PlistValue::Dictionary{{"Label", label},
                                                          {"WorkingDirectory", "/usr/local/bin"},
                                                          {"ProgramArguments", arguments}}),
                        PlistFormat::Xml));
    return file;
  }
  // The install folder's program stands in for the control tool: it notes its root and words.
  void installProgram() {
    const auto program = root / SystemRoot::kInstallFolder / "zvagentctl";
    // The script appends a line per run to "fired" in the root, so that file shows how often it
    // ran, with which arguments and with which ZV_ROOT.
    writeFile(program, "#!/bin/sh\necho \"$ZV_ROOT $*\" >>\"$ZV_ROOT/fired\"\n");
    ::chmod(program.c_str(), 0755);
  }

  testing_support::TestRoot root;
};

// True when the named program can be found here; tests that need systemd's tools skip themselves
// without them.
bool tool(const std::string& name) { return findProgram(name).has_value(); }

}  // namespace

TEST_F(LaunchctlTest, AJobFileIsReadByItsNameFolderAndProgram) {
  const auto boot = JobDefinition::read(writeJob(kBootLabel, JobKind::boot));
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot->identity, (JobIdentity{kBootLabel, JobKind::boot}));
  // The bare "zvagentctl" becomes a path in the agent's logical install folder, not one under the
  // job's working directory, /usr/local/bin.
  EXPECT_EQ(boot->programArguments,
            (std::vector<std::string>{"/usr/local/velmora/agent/zvagentctl", "runschedule",
                                      "0E0A0021-7C1D-4E2B-9A55-000000000021", "-r"}));
  EXPECT_EQ(boot->workingDirectory, "/usr/local/bin");
  // No logon file has been written in this test, so the kind must come from the path alone.
  EXPECT_EQ(JobIdentity::of(jobFile(kLogonLabel, JobKind::logon))->kind, JobKind::logon);

  // A refused job file: prepare makes what the case needs just before the file is read, and name
  // tells in a failure which case it was.
  struct Case {
    std::string name;
    fs::path file;
    std::function<void()> prepare;
  };
  // Several cases build on the valid boot job written at the top of this test, so that one must
  // exist before they run.
  const std::vector<Case> refused{
      {"outside the job folders", root / "/tmp/" / (kBootLabel + ".plist"), [] {}},
      {"a label unfit for a file name", jobFile("com.velmora agent", JobKind::boot), [] {}},
      {"a label that differs from its name", jobFile("other", JobKind::boot),
       [&] { fs::copy_file(jobFile(kBootLabel, JobKind::boot), jobFile("other", JobKind::boot)); }},
      {"a program relative to nothing", jobFile("relative", JobKind::boot),
       [&] { writeJob("relative", JobKind::boot, {"bin/zvagentctl"}); }},
      {"a link at the job's name", jobFile("linked", JobKind::boot),
       [&] {
         fs::create_symlink(jobFile(kBootLabel, JobKind::boot), jobFile("linked", JobKind::boot));
       }},
      {"no property list", jobFile("garbage", JobKind::boot),
       [&] { writeFile(jobFile("garbage", JobKind::boot), "not a list"); }},
  };
  for (const auto& c : refused) {
    c.prepare();
    EXPECT_FALSE(JobDefinition::read(c.file)) << c.name;
  }
}

// No systemd runs on these machines: enabling in the root makes the links a running systemd
// would follow at the next start or login, and the units pass systemd's own check.
TEST_F(LaunchctlTest, SystemdEnablesUnitsInTheRootThatItsCheckerAccepts) {
  if (!tool("systemctl") || !tool("systemd-analyze")) GTEST_SKIP() << "systemd's tools are missing";
  installProgram();
  SystemdLaunchctl systemd(30s);
  const auto boot = writeJob(kBootLabel, JobKind::boot);
  const auto logon = writeJob(kLogonLabel, JobKind::logon);
  ASSERT_EQ(systemd.bootstrap(boot), LaunchctlAnswer::done());
  ASSERT_EQ(systemd.bootstrap(logon), LaunchctlAnswer::done());
  // Bootstrapping a loaded job again is done as well.
  ASSERT_EQ(systemd.bootstrap(boot), LaunchctlAnswer::done());

  const auto units = root / SystemdLaunchctl::kUnitFolder;
  const auto bootUnit = kBootLabel + ".service";
  const auto logonUnit = kLogonLabel + "@.service";
  // The link's target is written as seen from inside the root, without the root's own path in
  // front. Followed from outside it would lead to the machine's real /etc, so the test reads the
  // link instead of the file behind it.
  EXPECT_EQ(fs::read_symlink(units / "multi-user.target.wants" / bootUnit),
            fs::path("/etc/systemd/system") / bootUnit);
  EXPECT_EQ(fs::read_symlink(units / "user@.service.wants" / logonUnit),
            fs::path("/etc/systemd/system") / logonUnit);
  const auto text = readFile(units / logonUnit);
  // The unit names the program where Linux keeps it, not by its logical path.
  EXPECT_NE(text.find("ExecStart=\"/usr/lib/velmora/zvagentctl\" \"runschedule\" "
                      "\"0E0A0021-7C1D-4E2B-9A55-000000000021\" \"-r\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("WorkingDirectory=-/usr/local/bin\n"), std::string::npos);

  // The checker needs the system's own units beside the root's.
  fs::create_directories(root / "/usr/lib/systemd");
  // Targets such as multi-user.target come from the machine's own units, linked into the root so
  // that the checker can resolve what the generated units refer to.
  fs::create_directory_symlink("/lib/systemd/system", root / "/usr/lib/systemd/system");
  for (const auto& unit : {bootUnit, logonUnit}) {
    // The unit's path is given as it is inside the root, since --root already tells the checker
    // where to look.
    const auto verified = runCommand({"systemd-analyze", "verify", "--root=" + root.path().string(),
                                      "/etc/systemd/system/" + unit});
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->exitedWith(0)) << unit << ": " << verified->standardError;
  }

  // A boot-out takes away both the link and the unit file. With the unit gone, a second boot-out
  // answers "not loaded", while the logon job's link must stay.
  ASSERT_EQ(systemd.bootout(boot), LaunchctlAnswer::done());
  // symlink_status looks at the link itself; plain exists would follow it out of the root and
  // could report a leftover link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(units / "multi-user.target.wants" / bootUnit)));
  EXPECT_FALSE(fs::exists(units / bootUnit));
  EXPECT_TRUE(systemd.bootout(boot).isNotLoaded());
  EXPECT_TRUE(fs::exists(fs::symlink_status(units / "user@.service.wants" / logonUnit)));
}

// The enforcement service's own unit, as the package installs it: in a root it is only enabled.
TEST_F(LaunchctlTest, SystemdEnablesAndDisablesAnInstalledUnitInTheRoot) {
  if (!tool("systemctl")) GTEST_SKIP() << "systemd's tools are missing";
  // The unit lies where a package puts it, apart from kUnitFolder, where enabling makes its link.
  // Disabling therefore has only the link to remove.
  const auto units = root / "/lib/systemd/system";
  fs::create_directories(units);
  fs::copy_file(testing_support::sourceDirectory() / "packaging/systemd/qeld.service",
                units / "qeld.service");
  SystemdLaunchctl systemd(30s);
  const auto wanted = root / SystemdLaunchctl::kUnitFolder / "multi-user.target.wants/qeld.service";
  ASSERT_EQ(systemd.enableAndStart("qeld.service"), LaunchctlAnswer::done());
  EXPECT_TRUE(fs::exists(fs::symlink_status(wanted)));
  ASSERT_EQ(systemd.stopAndDisable("qeld.service"), LaunchctlAnswer::done());
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted)));
  // A unit that no folder of the root holds makes systemctl fail, and the answer must name the
  // verb and the unit so that the message can be understood alone.
  const auto missing = systemd.enableAndStart("nothere.service");
  EXPECT_EQ(missing.status, LaunchctlAnswer::kFailed);
  EXPECT_NE(missing.errorText.find("systemctl enable nothere.service failed"), std::string::npos)
      << missing.errorText;
}

TEST_F(LaunchctlTest, SystemdWritesWordsAUnitFileCannotMisreadAndRefusesLineBreaks) {
  // Built directly instead of read from a file, to hand unitText a job without a working directory
  // and with characters that mean something to systemd.
  JobDefinition job{{kBootLabel, JobKind::boot},
                    {"/usr/local/velmora/agent/zvagentctl", "say \"hi\" \\ 100% $HOME"},
                    std::nullopt};
  const auto text = SystemdLaunchctl::unitText(job);
  ASSERT_TRUE(text);
  // Quotes and backslashes get a backslash in front, while % and $ are doubled, since systemd
  // expands specifiers and variables in ExecStart. So "100% $HOME" is written as "100%% $$HOME"
  // and reaches the program unchanged.
  EXPECT_NE(text->find("ExecStart=\"/usr/lib/velmora/zvagentctl\" "
                       "\"say \\\"hi\\\" \\\\ 100%% $$HOME\"\n"),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->find("WorkingDirectory"), std::string::npos);
  // A line break would end the ExecStart line early, so the whole job is refused instead of being
  // written in part.
  job.programArguments.push_back("two\nlines");
  EXPECT_FALSE(SystemdLaunchctl::unitText(job));
}

TEST_F(LaunchctlTest, TheRecordingBackendKeepsLoadedJobsAndRunsAKindsPrograms) {
  installProgram();
  RecordingLaunchctl recording(30s);
  const auto boot = writeJob(kBootLabel, JobKind::boot);
  const auto logon = writeJob(kLogonLabel, JobKind::logon);
  ASSERT_EQ(recording.bootstrap(boot), LaunchctlAnswer::done());
  ASSERT_EQ(recording.bootstrap(logon), LaunchctlAnswer::done());
  // Unlike the systemd backend, which answers done again, this one reports a second load as
  // already in progress; callers must still take that as success.
  const auto again = recording.bootstrap(boot);
  EXPECT_EQ(again.status, LaunchctlAnswer::kAlreadyInProgress);
  EXPECT_TRUE(again.succeeded());
  // Another process (a test driving the daemon) sees the same jobs.
  EXPECT_EQ(RecordingLaunchctl(30s).loadedJobs().size(), 2u);

  // Two jobs are loaded but only the boot one may run, which is why exactly one result is
  // expected.
  const auto runs = recording.fire(JobKind::boot);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs.front().label, kBootLabel);
  ASSERT_TRUE(runs.front().result) << runs.front().result.error();
  EXPECT_TRUE(runs.front().result->exitedWith(0));
  // The exact text proves a single run, as a second would have appended another line, and shows
  // that the program was given the temporary root in ZV_ROOT.
  EXPECT_EQ(readFile(root / "/fired"),
            root.path().string() + " runschedule 0E0A0021-7C1D-4E2B-9A55-000000000021 -r\n");

  // After the boot-out, firing the boot kind runs nothing, while the logon job is still loaded and
  // runs.
  ASSERT_EQ(recording.bootout(boot), LaunchctlAnswer::done());
  EXPECT_TRUE(recording.bootout(boot).isNotLoaded());
  EXPECT_TRUE(recording.fire(JobKind::boot).empty());
  EXPECT_EQ(recording.fire(JobKind::logon).size(), 1u);

  ASSERT_EQ(recording.enableAndStart("qeld.service"), LaunchctlAnswer::done());
  ASSERT_EQ(recording.stopAndDisable("qeld.service"), LaunchctlAnswer::done());
  // Unit changes are noted in the order of the calls, as the words "enable" and "disable" with the
  // unit's name.
  EXPECT_EQ(recording.unitChanges(),
            (std::vector<std::string>{"enable qeld.service", "disable qeld.service"}));
}

TEST_F(LaunchctlTest, WithoutAServiceManagerNothingLoadsAndNothingIsLoaded) {
  NoServiceManagerLaunchctl none;
  const auto boot = writeJob(kBootLabel, JobKind::boot);
  const auto loaded = none.bootstrap(boot);
  EXPECT_FALSE(loaded.succeeded());
  // The description puts the status before the text, and the text names the job's file, so an
  // administrator learns that the job was written though it will not run.
  EXPECT_EQ(loaded.description(), "5: No service manager runs on this machine; the job " +
                                      kBootLabel + ".plist was written, not loaded.");
  // Since nothing can be loaded here, taking a job out is answered as "not loaded" and not as a
  // failure, unlike the unit calls below.
  EXPECT_TRUE(none.bootout(boot).isNotLoaded());
  for (const auto& answer :
       {none.enableAndStart("qeld.service"), none.stopAndDisable("qeld.service")})
    EXPECT_EQ(answer.status, LaunchctlAnswer::kFailed) << answer.errorText;
}

TEST_F(LaunchctlTest, OnlyARootOwnedSettingInATemporaryRootPicksTheRecordingBackend) {
  const Logger logger("com.velmora.zv.test", "launchd");
  const auto settings = root / Launchctl::kSettingsFile;
  // Looks at the real machine, not the test's root, because the backend expected without a setting
  // depends on whether systemd runs there.
  const bool systemdRuns = fs::exists("/run/systemd/system");
  // Asks for a new backend at each call, so every check sees the settings file as it is at that
  // moment.
  const auto isRecording = [&] {
    return dynamic_cast<RecordingLaunchctl*>(Launchctl::forThisMachine(1s, logger).get()) !=
           nullptr;
  };
  EXPECT_FALSE(isRecording());
  if (!systemdRuns) {
    EXPECT_NE(dynamic_cast<NoServiceManagerLaunchctl*>(Launchctl::forThisMachine(1s, logger).get()),
              nullptr);
  }
  writeFile(settings, R"({"serviceManager": "recording"})");
  ::chmod(settings.c_str(), 0644);
  // The same content is accepted with mode 0644 and ignored with 0666, where any user could have
  // written it; only the permissions differ between these two checks.
  EXPECT_TRUE(isRecording());
  ::chmod(settings.c_str(), 0666);
  EXPECT_FALSE(isRecording());
  ::chmod(settings.c_str(), 0644);
  // The mode is back at 0644, so it is the name of another service manager that keeps the
  // recording backend from being picked.
  writeFile(settings, R"({"serviceManager": "launchd"})");
  EXPECT_FALSE(isRecording());
}
