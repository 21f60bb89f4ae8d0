#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/log/Logger.h"

namespace zv::tasks {

// Lists the users whose home folders the browser inventory scans: every folder of the homes
// folder, in listing order, but hidden ones, those whose name begins with "_", "lost+found" and
// the shared folders "Shared" and "Guest" (compared exactly). A link is not a home: root does
// not follow one a user may have placed.
class MacOSUserEnumerator {
 public:
  struct User {
    std::string userName;
    std::filesystem::path home;
    friend bool operator==(const User&, const User&) = default;
  };

  static inline const std::set<std::string, std::less<>> skipNames{"Shared", "Guest", "lost+found"};

  // The homes folder of the accounts the directory layer reads: "home" under its account root.
  static std::filesystem::path defaultHomesFolder();

  explicit MacOSUserEnumerator(std::filesystem::path homesFolder = defaultHomesFolder());

  std::vector<User> enumerateUsers() const;

 private:
  std::filesystem::path homesFolder_;
  platform::Logger logger_;
};

}  // namespace zv::tasks
