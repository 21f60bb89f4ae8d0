#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// What a program says about its command line: its name, what follows the name in the synopsis,
// a paragraph on what it does, and its options with what each does ("--help" and "--version"
// are added to every usage).
struct ProgramUsage {
  std::string program;
  std::string synopsis;
  std::string description;
  std::vector<std::pair<std::string, std::string>> options;
};

// How every program of the agent reads its command line, as Linux users expect, before it
// touches a file, a socket or a mark: "--help" prints the usage on standard output and ends
// the process with status 0, "--version" prints the program's name and version and ends with
// 0, and an argument it does not take prints why and the usage on standard error and ends with
// status 2.
class ProgramCommandLine {
 public:
  static constexpr int kUsageError = 2;

  // The agent's version, as its packages and information files carry it.
  static std::string_view version();
  static std::string usageText(const ProgramUsage& usage);

  // For a program that takes only the flags its usage lists: answers "--help" and "--version"
  // (which end the process) and refuses every other argument. Gives the flags given, in order.
  static std::vector<std::string> flags(int argc, char** argv, const ProgramUsage& usage);

  // For a program with a parser of its own: answers "--help" and "--version" wherever they
  // are given (which ends the process); everything else is left to the program.
  static void answerHelpAndVersion(int argc, char** argv, const ProgramUsage& usage);

  // "<program>: <why>" and the usage on standard error, then status 2.
  [[noreturn]] static void refuse(const ProgramUsage& usage, std::string_view why);
};

}  // namespace platform
