#include "platform/files/SettingsFile.h"

#include "platform/files/AtomicFile.h"

namespace platform {
namespace {

constexpr std::uintmax_t kMaximumSettingsBytes = 64 * 1024;

}  // namespace

std::optional<nlohmann::json> readSettingsFile(const std::filesystem::path& file) {
  auto text = readWholeFile(
      file, {.maxBytes = kMaximumSettingsBytes, .followLinks = false, .trustedOwnerOnly = true});
  if (!text) return std::nullopt;
  auto settings = nlohmann::json::parse(*text, nullptr, false);
  if (!settings.is_object()) return std::nullopt;
  return settings;
}

}  // namespace platform
