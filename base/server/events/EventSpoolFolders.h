#pragma once

#include <array>
#include <string_view>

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

}  // namespace zv::EventSpoolFolders
