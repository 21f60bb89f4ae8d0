#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zv {

// Name, version and identifiers of the running program, from the property list installed
// beside it ("<program>-Info.plist"). Only text-valued entries are kept.
class AppInfo {
 public:
  // The running program's information, read once at creation.
  AppInfo();
  explicit AppInfo(const std::filesystem::path& infoPlist);

  // Where the information of an installed program lives.
  static std::filesystem::path infoPlistPath(const std::filesystem::path& executable);

  std::string appName() const;
  std::string version() const;
  std::string build() const;
  std::string minimumOSVersion() const;
  std::string bundleIdentifier() const;
  // A text entry of the information, or nothing when the program has none.
  std::optional<std::string> entry(const std::string& key) const;

 private:
  std::string lookUp(const std::string& key, const char* fallback) const;

  std::optional<std::map<std::string, std::string>> infoPlistDictionary_;
};

}  // namespace zv
