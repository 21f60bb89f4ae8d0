#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace zv {

// The intervals and time-outs that the system fixes keep their default values unless the
// root-owned file "/etc/velmora/timing.json" under the system root gives another, in seconds:
//
//   {"eventProcessingInterval": 2}
//
// That file is how tests and the demo shorten them; a real installation has none. A file that
// cannot be used (someone other than root, or this process's user, could change it; it is not
// a JSON object) and a value that is not a positive number are named in one error line, and the
// defaults hold.
class TimingSettings {
 public:
  static constexpr std::string_view kLogicalPath = "/etc/velmora/timing.json";

  // Read from the file on every call, so a value holds from the next use on.
  static std::chrono::duration<double> seconds(std::string_view key,
                                               std::chrono::duration<double> defaultValue);

  static std::filesystem::path path();
};

}  // namespace zv
