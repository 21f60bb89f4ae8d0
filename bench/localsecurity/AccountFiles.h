#pragma once

// The fixture account files the local security benches write and read back.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// A new, settled version of each account file: both sides of a comparison read them again.
inline void touchAccountFiles(const std::filesystem::path& folder, int round) {
  const struct timespec times[2] = {{1000000 + round, 0}, {1000000 + round, 0}};
  for (const auto* file : {"etc/passwd", "etc/shadow", "etc/group"})
    ::utimensat(AT_FDCWD, (folder / file).c_str(), times, 0);
}

// Each line of an account file as its colon-separated fields, a trailing empty field kept.
inline std::vector<std::vector<std::string>> accountFileEntries(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    if (!line.empty() && line.back() == ':') fields.emplace_back();
    lines.push_back(std::move(fields));
  }
  return lines;
}

}  // namespace bench
