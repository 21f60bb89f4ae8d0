#pragma once

// A benchmark's command line: positional numbers, each with a name, a meaning and a default,
// and a few flags. "--help" prints them and "--version" the version (both end with 0); a number
// that is not a whole number of at least its minimum, one number too many or an unknown flag is
// refused with the usage and status 2, before anything is laid out or mounted.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/ProgramCommandLine.h"

namespace bench {

struct BenchNumber {
  std::string name;     // "rounds"
  std::string meaning;  // "rounds of each mode"
  long value;           // the default, replaced by the one given
  long minimum = 1;
};

struct BenchArguments {
  std::vector<long> numbers;
  std::vector<std::string> flags;

  bool has(const std::string& flag) const {
    for (const auto& given : flags)
      if (given == flag) return true;
    return false;
  }
};

inline BenchArguments readBenchArguments(
    int argc, char** argv, const std::string& program, const std::string& description,
    std::vector<BenchNumber> numbers, std::vector<std::pair<std::string, std::string>> flags = {}) {
  platform::ProgramUsage usage{.program = program, .description = description, .options = flags};
  for (const auto& number : numbers) {
    usage.synopsis += (usage.synopsis.empty() ? "[" : " [") + number.name;
    usage.description += "\n  " + number.name + ": " + number.meaning + " (default " +
                         std::to_string(number.value) + ")";
  }
  usage.synopsis += std::string(numbers.size(), ']');
  for (const auto& [flag, _] : flags) usage.synopsis += " [" + flag + "]";
  platform::ProgramCommandLine::answerHelpAndVersion(argc, argv, usage);

  BenchArguments arguments;
  std::size_t next = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("-")) {
      bool known = false;
      for (const auto& [flag, _] : flags) known = known || flag == argument;
      if (!known) platform::ProgramCommandLine::refuse(usage, "unknown flag \"" + argument + "\"");
      arguments.flags.push_back(argument);
      continue;
    }
    char* end = nullptr;
    const long value = std::strtol(argument.c_str(), &end, 10);
    if (next >= numbers.size())
      platform::ProgramCommandLine::refuse(usage, "one number too many: \"" + argument + "\"");
    if (end == argument.c_str() || *end != '\0' || value < numbers[next].minimum)
      platform::ProgramCommandLine::refuse(
          usage, numbers[next].name + " is a whole number of at least " +
                     std::to_string(numbers[next].minimum) + ", not \"" + argument + "\"");
    numbers[next++].value = value;
  }
  for (const auto& number : numbers) arguments.numbers.push_back(number.value);
  return arguments;
}

}  // namespace bench
