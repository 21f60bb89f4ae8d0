#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/system/linux/OperatingSystemFiles.h"

namespace zv {

// Why the operating system's facts could not be read: a file that could not be read (with the
// system's error), or a value that is not UTF-8 text.
struct OSInfoError {
  enum class Code { unreadable, malformedUTF8 };
  Code code;
  std::filesystem::path file;
  std::error_code error;

  std::string description() const;
};

// The operating system's facts for the hardware and operating-system inventory, one row of it.
// On Linux the name and the product version are the distribution's, from os-release ("Debian
// GNU/Linux", "12"), and the kernel version is the kernel's type and release as the kernel
// reports them (its "ostype" and "osrelease" values, as uname gives them: "Linux 6.1.0-18-amd64").
// The agent is built for 64-bit processors only.
struct OSInfo {
  std::string name;
  std::string kernelVersion;
  std::string productVersion;
  std::int64_t bits = 64;

  // Where the facts are read (the files the sysctl source reads too); tests point them at
  // fixture files.
  using Sources = platform::OperatingSystemFiles;

  // Reads every fact; any read that fails fails the whole, so no half-filled row is reported.
  static std::expected<OSInfo, OSInfoError> make();
  static std::expected<OSInfo, OSInfoError> make(const Sources& sources);

  // The assignments of an os-release text, values unquoted and unescaped; comments, blank and
  // malformed lines are skipped.
  static std::map<std::string, std::string> parseOsRelease(std::string_view text);

  friend bool operator==(const OSInfo&, const OSInfo&) = default;
};

}  // namespace zv
