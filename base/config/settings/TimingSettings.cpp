#include "base/config/settings/TimingSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

bool isSafeToTrust(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
  return trustedOwner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::filesystem::path TimingSettings::path() { return platform::SystemRoot::resolve(kLogicalPath); }

std::chrono::duration<double> TimingSettings::seconds(std::string_view key,
                                                      std::chrono::duration<double> defaultValue) {
  const auto file = path();
  if (!isSafeToTrust(file)) return defaultValue;
  auto text = platform::readWholeFile(file, {.maxBytes = 64 * 1024, .followLinks = false});
  if (!text) return defaultValue;
  const auto settings = nlohmann::json::parse(*text, nullptr, false);
  if (!settings.is_object()) return defaultValue;
  const auto found = settings.find(key);
  if (found == settings.end() || !found->is_number()) return defaultValue;
  const double value = found->get<double>();
  if (!std::isfinite(value) || value <= 0) return defaultValue;
  return std::chrono::duration<double>(value);
}

}  // namespace zv
