#pragma once

#include <cstdio>
#include <string_view>

namespace zv::agentctl {

// One line on standard output, as every result and progress line is printed.
inline void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace zv::agentctl
