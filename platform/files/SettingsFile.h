#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace platform {

// The JSON object of a settings file under the settings folder, when the file is one that only
// root (or this process's own user, in a test root) can change; nothing for a missing, unsafe,
// oversized or unreadable file, so that its values fall back to the system's defaults.
std::optional<nlohmann::json> readSettingsFile(const std::filesystem::path& file);

}  // namespace platform
