/*
 * Reads the property list beside a program once, at construction, and answers lookups from the
 * text entries it kept. A list that cannot be read leaves the dictionary absent, and entry() then
 * finds nothing, so each named getter gives its fixed fallback text instead of an error.
 */
#include "base/config/names/AppInfo.h"

#include "platform/plist/PropertyList.h"

namespace zv {
namespace {
std::filesystem::path runningExecutable() {
  std::error_code error;
  // On Linux this link names the program file of the calling process. The error_code overload
  // keeps a failed read from throwing.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}
}  // namespace

AppInfo::AppInfo() : AppInfo(infoPlistPath(runningExecutable())) {}

AppInfo::AppInfo(const std::filesystem::path& infoPlist) {
  auto value = platform::readPropertyListFile(infoPlist);
  if (!value) return;
  const auto* entries = value->as<platform::PlistValue::Dictionary>();
  if (entries == nullptr) return;
  // Made before the loop, so a readable list without text entries gives an empty dictionary, not
  // an absent one.
  infoPlistDictionary_.emplace();
  for (const auto& [key, entry] : *entries)
    if (const auto* text = entry.as<std::string>()) infoPlistDictionary_->emplace(key, *text);
}

std::filesystem::path AppInfo::infoPlistPath(const std::filesystem::path& executable) {
  // For "/opt/x/tool" this gives "/opt/x/tool-Info.plist".
  return executable.parent_path() / (executable.filename().string() + "-Info.plist");
}

std::optional<std::string> AppInfo::entry(const std::string& key) const {
  if (!infoPlistDictionary_) return std::nullopt;
  const auto found = infoPlistDictionary_->find(key);
  if (found == infoPlistDictionary_->end()) return std::nullopt;
  return found->second;
}

std::string AppInfo::lookUp(const std::string& key, const char* fallback) const {
  return entry(key).value_or(fallback);
}

std::string AppInfo::appName() const { return lookUp("CFBundleName", "(unknown app name)"); }
std::string AppInfo::version() const {
  return lookUp("CFBundleShortVersionString", "(unknown app version)");
}
std::string AppInfo::build() const { return lookUp("CFBundleVersion", "(unknown build number)"); }
std::string AppInfo::minimumOSVersion() const {
  return lookUp("MinimumOSVersion", "(unknown minimum OSVersion)");
}
std::string AppInfo::bundleIdentifier() const {
  return lookUp("CFBundleIdentifier", "(unknown bundle identifier)");
}

}  // namespace zv
