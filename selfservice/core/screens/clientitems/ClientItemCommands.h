#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/records/ClientItemSummary.h"
#include "selfservice/core/screens/command/Completion.h"
#include "selfservice/core/text/StyledText.h"

namespace wrenfield {

// "Added", "Updated", "Removed"; "Unknown" for every other status.
std::string_view statusText(zv::ClientItemSummary::Status status);

// The output of "Update Client Items" for the daemon's reply (absent when the call failed):
// one caption per kind of change, then per kind a header and one line per item (name and
// lower-case id), green for additions, red for removals.
StyledText formatResult(const std::optional<std::vector<zv::ClientItemSummary>>& summaries);

// The output of a scheduled job's "Run" for the daemon's reply.
StyledText runScheduleOutcome(std::string_view scheduleName, const zv::Uuid& scheduleId,
                              Reply reply);

struct CommandTitles {
  std::string_view title;
  std::string_view progressTitle;
};
inline constexpr CommandTitles kUpdateClientItems{"Update Client Items",
                                                  "Updating Client Items..."};
inline constexpr CommandTitles kRunSchedule{"Run", "Submitting..."};

}  // namespace wrenfield
