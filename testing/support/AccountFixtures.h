#pragma once

#include <crypt.h>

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

// A yescrypt hash of the password as the shadow file holds it (the caller links libcrypt).
inline std::string yescryptHash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return {};
  const char* hash = crypt_r(password.c_str(), setting, &data);
  return hash ? hash : "";
}

}  // namespace testing_support
