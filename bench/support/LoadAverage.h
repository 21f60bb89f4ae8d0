#pragma once

#include <fstream>
#include <string>

namespace bench {

// The machine's load averages over one, five and fifteen minutes, as /proc/loadavg gives them:
// printed beside a bench's figures, which a busy machine makes slower.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
