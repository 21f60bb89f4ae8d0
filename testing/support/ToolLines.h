#pragma once

// Line-oriented talk of the fake client tools that tests drive over their standard streams:
// one answer per line, written whole even when callbacks answer from other threads.

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

inline void say(const std::string& line) {
  static std::mutex outputMutex;
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

// A command line split at white space.
inline std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

}  // namespace testing_support
