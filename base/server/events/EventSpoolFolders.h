#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io/UniqueFd.h"

namespace zv::EventSpoolFolders {

// The spool below the agent directory: an event file is written into "Ready", taken into
// "InProgress" by the uploader while it is posted, and ends in "Completed" once the server has
// it or in "Errored" to be posted again by the next run.
inline constexpr std::string_view transfer = "Transfer";
inline constexpr std::string_view ready = "Ready";
inline constexpr std::string_view inProgress = "InProgress";
inline constexpr std::string_view completed = "Completed";
inline constexpr std::string_view errored = "Errored";
// Every folder of "Transfer" an event file passes through.
inline constexpr std::array<std::string_view, 4> all{ready, inProgress, completed, errored};

// The folder `name` of "Transfer" in the agent directory (a real path); with a `mode`, both are
// made when missing ("Transfer" 0755), else a missing one is an error. The agent directory is taken
// as the installation put it; below it no link is followed, at "Transfer" or at the folder: through
// one, events would be written into, or taken from, a folder that is not the agent's. The error
// names the folder and says why it was not opened.
std::expected<platform::UniqueFd, std::string> openFolder(
    const std::filesystem::path& agentDirectory, std::string_view name, std::optional<mode_t> mode);

// The first of "Transfer" and its folders in `all` that is a link, if any; one missing is none.
std::optional<std::filesystem::path> firstLink(const std::filesystem::path& agentDirectory);

}  // namespace zv::EventSpoolFolders
