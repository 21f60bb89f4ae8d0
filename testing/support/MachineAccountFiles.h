#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

// The machine's own account files, which tests compare before and after: no test may change
// them.
inline std::vector<std::string> machineAccountFiles() {
  std::vector<std::string> contents;
  for (const auto* file : {"/etc/passwd", "/etc/group", "/etc/gshadow", "/etc/shadow"}) {
    std::ifstream in(file);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return contents;
}

}  // namespace testing_support
