// Every installed program, tool and benchmark answers "--help" and "--version" and refuses an
// argument it does not take with status 2, before it touches anything: each runs in namespaces
// of its own (it cannot mark the machine's file systems) inside an empty temporary root, which
// must still be empty afterwards, and sends nothing to the stand-in journal. The few whose
// command line is set otherwise say so in one table.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <map>

#include "testing/support/ChildProcess.h"
#include "testing/support/PrivateMounts.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> programsUnderTest() {
  std::map<std::string, std::string> programs;
  std::ifstream in(ZV_PROGRAM_LIST);
  std::string name;
  std::string path;
  while (in >> name >> path) programs[name] = path;
  return programs;
}

std::vector<std::pair<std::string, std::string>> programList() {
  const auto programs = programsUnderTest();
  return {programs.begin(), programs.end()};
}

// Where a program's command line departs from the rule, and why.
struct OwnCommandLine {
  int usageStatus = 2;
  // What its version line starts with, before the version; "<name> " when empty.
  std::string versionPrefix;
  // An unknown flag is refused, but a plain word is one of its operands.
  bool wordIsOperand = false;
  // It looks only for its own flags among its arguments and ignores the rest.
  bool ignoresOtherArguments = false;
};

OwnCommandLine ownCommandLineOf(const std::string& name) {
  static const std::map<std::string, OwnCommandLine> programs = {
      // The control tool keeps the status of the BSD tools for a usage error, and its own form
      // of the version.
      {"zvagentctl", {.usageStatus = 64, .versionPrefix = "zvagentctl version "}},
      // Its operand is the right to ask for, which may be any word.
      {"zvauthorize", {.wordIsOperand = true}},
      // Started by the desktop with arguments of its own; it looks only for its two request
      // flags, anywhere among them, and takes a word that is no option for a package to open.
      {"Trelvan", {.ignoresOtherArguments = true}},
  };
  const auto found = programs.find(name);
  return found == programs.end() ? OwnCommandLine{} : found->second;
}

struct Outcome {
  int status = -1;
  std::string output;
  std::string error;
};

class ProgramCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing_support::PrivateMounts::withStandInJournal();
    if (!made) GTEST_SKIP() << made.error();
    mounts_.emplace(std::move(*made));
  }

  Outcome run(const std::string& program, const std::vector<std::string>& arguments) {
    auto command = mounts_->commandPrefix();
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    testing_support::ChildProcess child(command, {"ZV_ROOT=" + root_.path().string()});
    child.closeStandardInput();
    Outcome result;
    while (auto line = child.readLine()) result.output += *line + "\n";
    const auto status = child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status) << program << " did not end";
    if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
    result.error = child.standardError();
    return result;
  }

  std::vector<std::string> rootEntries() const {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
      entries.push_back(entry.path().string());
    return entries;
  }

  std::optional<testing_support::PrivateMounts> mounts_;
  testing_support::TempDir root_{"zvroot"};
};

// One case a program, so that the programs run side by side and each has its own time limit.
class EveryProgram : public ProgramCommandLineTest,
                     public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(EveryProgram, AnswersHelpAndVersionAndRefusesUnknownArguments) {
  const auto& [name, path] = GetParam();
  const auto own = ownCommandLineOf(name);
  const auto help = run(path, {"--help"});
  EXPECT_EQ(help.status, 0) << help.error;
  EXPECT_NE(help.output.find("Usage:"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find(name), std::string::npos) << help.output;

  const auto version = run(path, {"--version"});
  EXPECT_EQ(version.status, 0) << version.error;
  const auto versionPrefix = own.versionPrefix.empty() ? name + " " : own.versionPrefix;
  EXPECT_EQ(version.output, versionPrefix + ZV_PROJECT_VERSION + "\n");

  std::vector<std::string> refusedArguments;
  if (!own.ignoresOtherArguments) refusedArguments.push_back("--no-such-option");
  if (!own.ignoresOtherArguments && !own.wordIsOperand)
    refusedArguments.push_back("no-such-command");
  for (const auto& bad : refusedArguments) {
    SCOPED_TRACE(bad);
    const auto refused = run(path, {bad});
    EXPECT_EQ(refused.status, own.usageStatus) << refused.error;
    EXPECT_EQ(refused.output, "");
    EXPECT_NE(refused.error.find("Usage:"), std::string::npos) << refused.error;
  }
  EXPECT_EQ(rootEntries(), std::vector<std::string>{}) << "it touched the root";
  EXPECT_EQ(mounts_->journalEntries().size(), 0u) << "it wrote to the journal";
}

INSTANTIATE_TEST_SUITE_P(
    ProgramCommandLineTest, EveryProgram, ::testing::ValuesIn(programList()),
    [](const ::testing::TestParamInfo<std::pair<std::string, std::string>>& info) {
      std::string name = info.param.first;
      for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(ProgramListTest, TheListOfProgramsWasGenerated) { EXPECT_GE(programsUnderTest().size(), 8u); }

// The enforcement service's own flags are in its usage, and its version flag keeps its answer.
TEST_F(ProgramCommandLineTest, QeldListsItsLogFlagsAndKeepsItsVersionFlag) {
  const auto qeld = programsUnderTest().at("qeld");
  const auto help = run(qeld, {"--help"});
  for (const auto* flag : {"-v", "--debug", "--trace", "--nosyslog"})
    EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
  const auto version = run(qeld, {"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string(ZV_PROJECT_VERSION) + "\n");
  EXPECT_EQ(rootEntries(), std::vector<std::string>{});
}

}  // namespace
