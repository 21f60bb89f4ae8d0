// The shell-script command on the real /bin/bash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/config/settings/TimingSettings.h"
#include "platform/process/ProcStat.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"
#include "zvcored/tasks/commands/maintenance/ShellScriptCommand.h"

using namespace zv;
using namespace zv::tasks;
using namespace std::chrono_literals;

namespace {

const Uuid kScriptPolicy = uuidLiteral("0E0A0C00-7C1D-4E2B-9A55-00000000C000");

// A value in kB from /proc/self/status.
long statusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Running, not merely waiting to be reaped by whoever inherited it.
bool isRunning(pid_t pid) {
  const auto stat = platform::readProcEntry(pid, "stat");
  const auto parsed = stat ? platform::parseProcStat(*stat) : std::nullopt;
  return parsed && parsed->state != 'Z';
}

class ShellScriptCommandTest : public ::testing::Test {
 protected:
  void setTiming(const std::string& members) {
    const auto file = root / TimingSettings::kLogicalPath;
    testing_support::writeFile(file, "{" + members + "}");
    ::chmod(file.c_str(), 0644);
  }
  Command::Result run(const std::string& script) {
    return ShellScriptCommand().run({{"Script", script}}, kScriptPolicy);
  }
  // The pids a script wrote to the file: its shell's and its background child's.
  std::vector<pid_t> pidsIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
};

}  // namespace

TEST_F(ShellScriptCommandTest, AFailingScriptSucceedsAndIsLoggedWhole) {
  ASSERT_TRUE(run("echo out; echo err >&2; exit 3"));
  EXPECT_TRUE(log->contains("Return Code: 3\n Output: out\\n\n Error: err\\n"));
  // Its standard input is empty, never the daemon's.
  ASSERT_TRUE(run("wc -c"));
  EXPECT_TRUE(log->contains("Return Code: 0\n Output: 0\\n"));
}

TEST_F(ShellScriptCommandTest, AMissingEmptyOrNumericScriptRunsNothing) {
  const auto marker = root / "/ran";
  for (const auto& parameters :
       {CommandParameters{}, CommandParameters{{"Script", std::string()}},
        CommandParameters{{"Script", std::int64_t{12}}},
        CommandParameters{{"script", "touch '" + marker.string() + "'"}}}) {
    const auto ran = ShellScriptCommand().run(parameters, kScriptPolicy);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().description(),
              "Parameter \"Script\" was missing or had an invalid value.");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(log->contains("Return Code"));
}

TEST_F(ShellScriptCommandTest, FloodsAreDrainedAndCutWhereNoCharacterSplits) {
  // 2 MiB to standard error while standard output stays open: neither pipe may stall it.
  ASSERT_TRUE(run("head -c 2097152 /dev/zero | tr '\\0' e >&2; echo done"));
  EXPECT_TRUE(log->contains("Output: done\\n\n Error: eee"));
  EXPECT_TRUE(log->contains(" [2031616 more bytes left out]"));

  // "é" is two bytes: 65536 is an even count, so one more leading byte puts a character across
  // the cut, which must not make the kept text invalid (and so empty).
  ASSERT_TRUE(run("printf x; for i in $(seq 40000); do printf 'é'; done"));
  const auto lines = log->lines();
  const auto& message = lines.back().message;
  EXPECT_NE(message.find("Output: xé"), std::string::npos);
  EXPECT_NE(message.find(" [14466 more bytes left out]"), std::string::npos)
      << message.substr(0, 80);

  // Output that is not UTF-8 is logged as empty.
  ASSERT_TRUE(run("printf 'a\\377b'"));
  EXPECT_TRUE(log->contains("Return Code: 0\n Output: \n Error: "));
}

TEST_F(ShellScriptCommandTest, AGibibyteOfOutputKeepsMemoryFlat) {
  // The peak resident size from here on: writing 5 resets it to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKilobytes("VmRSS");
  ASSERT_TRUE(run("yes | head -c 1073741824"));
  EXPECT_LT(statusKilobytes("VmHWM") - before, 16 * 1024) << "kB grown";
  EXPECT_TRUE(log->contains(" [1073676288 more bytes left out]"));
}

TEST_F(ShellScriptCommandTest, AScriptPastItsLimitIsStoppedWithItsWholeGroup) {
  setTiming(R"("shellScriptTimeout": 0.5, "shellScriptTerminateGrace": 0.5)");
  const auto pidFile = root / "/pids";
  const auto start = std::chrono::steady_clock::now();
  // A child that ignores the terminate request and no longer holds the output.
  const auto ran = run("(trap '' TERM; exec sleep 600 >/dev/null 2>&1) & echo $$ $! > '" +
                       pidFile.string() + "'; sleep 600");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().description(),
            "The script ran longer than its limit of 0.5 seconds and was stopped.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const auto pids = pidsIn(pidFile);
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids)
    EXPECT_TRUE(testing_support::eventually([&] { return !isRunning(pid); })) << pid;
}

TEST_F(ShellScriptCommandTest, TheRunEndsWhenTheScriptExitsWhateverItLeftRunning) {
  setTiming(R"("shellScriptOutputDrain": 0.2)");
  const auto pidFile = root / "/pids";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("sleep 600 & echo $$ $! > '" + pidFile.string() + "'; echo started"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(log->contains("Return Code: 0\n Output: started\\n"));
  // What it left running is the script's own business; the test ends it.
  const auto pids = pidsIn(pidFile);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(isRunning(pids[1]));
  ::kill(pids[1], SIGKILL);
}
