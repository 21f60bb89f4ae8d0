// The program as a child: its help, its version and a refused argument, before it touches
// anything (no display is needed for any of them).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "testing/support/ChildProcess.h"

namespace wrenfield::shell {
namespace {

struct ArgumentCase {
  std::vector<std::string> arguments;
  int status;
  std::string firstLine;  // of standard output; empty: nothing
  std::string error;      // part of standard error
};

TEST(WrenfieldProgram, AnswersHelpAndVersionAndRefusesABadArgumentWithStatusTwo) {
  const std::vector<ArgumentCase> cases = {
      {{"--help"}, 0, "Usage: Wrenfield", ""},
      {{"--version"}, 0, "Wrenfield " ZV_PROJECT_VERSION, ""},
      {{"--frobnicate"}, 2, "", "unknown argument '--frobnicate'"},
      {{"extra"}, 2, "", "unknown argument 'extra'"},
  };
  for (const auto& testCase : cases) {
    std::vector<std::string> arguments = {ZV_WRENFIELD};
    arguments.insert(arguments.end(), testCase.arguments.begin(), testCase.arguments.end());
    // No display at all: none of these may need one.
    testing_support::ChildProcess program(arguments, {"QT_QPA_PLATFORM=none-such"});
    const auto line = program.readLine();
    if (testCase.firstLine.empty())
      EXPECT_FALSE(line) << testCase.arguments[0];
    else
      EXPECT_EQ(line.value_or(""), testCase.firstLine);
    const auto status = program.wait();
    ASSERT_TRUE(status) << testCase.arguments[0];
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), testCase.status) << testCase.arguments[0];
    EXPECT_NE(program.standardError().find(testCase.error), std::string::npos)
        << program.standardError();
  }
}

}  // namespace
}  // namespace wrenfield::shell
