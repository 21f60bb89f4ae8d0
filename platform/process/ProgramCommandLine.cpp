/*
 * Answers the flags that the programs share and builds the usage text from a ProgramUsage. The
 * help and version flags are looked for across the whole command line first; flags() then compares
 * each argument with the listed options. Whatever is printed goes through answer(), which ends the
 * process, so nothing after a refusal or an answered flag runs.
 */
#include "platform/process/ProgramCommandLine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// Compiled into the programs that link nothing of the agent's own too (zvxmlsectool), so it
// uses the standard library alone.

namespace platform {
namespace {

constexpr std::string_view kHelp = "--help";
constexpr std::string_view kVersion = "--version";

[[noreturn]] void answer(std::FILE* stream, const std::string& text, int status) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  std::exit(status);
}

// Returns only when the argument is neither of the two flags.
void answerFlag(std::string_view argument, const ProgramUsage& usage) {
  if (argument == kHelp) answer(stdout, ProgramCommandLine::usageText(usage), 0);
  if (argument == kVersion)
    answer(stdout, usage.program + " " + std::string(ProgramCommandLine::version()) + "\n", 0);
}

}  // namespace

std::string_view ProgramCommandLine::version() { return ZV_PROJECT_VERSION; }

std::string ProgramCommandLine::usageText(const ProgramUsage& usage) {
  auto options = usage.options;
  options.emplace_back(kHelp, "show this help and exit");
  options.emplace_back(kVersion, "show the version and exit");
  std::size_t width = 0;
  // The widest flag is found before any line is written, because width - flag.size() is unsigned
  // and would wrap for a longer flag. With "--version" (9) the widest, "--help" (6) gets three
  // spaces of padding before the two fixed ones.
  for (const auto& [flag, _] : options) width = std::max(width, flag.size());
  std::string text = "Usage: " + usage.program;
  if (!usage.synopsis.empty()) text += " " + usage.synopsis;
  text += "\n";
  if (!usage.description.empty()) text += "\n" + usage.description + "\n";
  text += "\nOptions:\n";
  for (const auto& [flag, meaning] : options)
    text += "  " + flag + std::string(width - flag.size(), ' ') + "  " + meaning + "\n";
  return text;
}

std::vector<std::string> ProgramCommandLine::flags(int argc, char** argv,
                                                   const ProgramUsage& usage) {
  // Done before any argument is refused, so "--bogus --help" prints the help with status 0 instead
  // of an error.
  answerHelpAndVersion(argc, argv, usage);
  std::vector<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool known = std::any_of(usage.options.begin(), usage.options.end(),
                                   [&](const auto& option) { return option.first == argument; });
    // refuse() does not return, so only listed flags are kept; one given twice is kept twice.
    if (!known) refuse(usage, "unknown argument \"" + std::string(argument) + "\"");
    given.emplace_back(argument);
  }
  return given;
}

void ProgramCommandLine::answerHelpAndVersion(int argc, char** argv, const ProgramUsage& usage) {
  // Each argument is judged alone, so a "--help" meant as another option's value is answered too.
  for (int i = 1; i < argc; ++i) answerFlag(argv[i], usage);
}

void ProgramCommandLine::refuse(const ProgramUsage& usage, std::string_view why) {
  answer(stderr, usage.program + ": " + std::string(why) + "\n" + usageText(usage), kUsageError);
}

}  // namespace platform
