/*
 * Builds the coloured output of the client item update and of a schedule's run. For an update, the
 * summaries are sorted into three lists by status, and the lists are walked twice: first for the
 * captions with their counts, then for the headers and item lines. Names pass through singleLine,
 * so each item takes one line.
 */
#include "selfservice/core/screens/clientitems/ClientItemCommands.h"

#include <array>

#include "selfservice/core/text/DisplayText.h"

namespace wrenfield {

namespace {

using Status = zv::ClientItemSummary::Status;

ColorRole roleOf(Status status) {
  switch (status) {
    case Status::Added:
      return ColorRole::green;
    case Status::Removed:
      return ColorRole::red;
    default:
      return ColorRole::primary;
  }
}

// "Added 2 client items." and a line break, coloured by the first item's status.
StyledText formatItemsCaption(const std::vector<const zv::ClientItemSummary*>& items) {
  // An empty list adds no text, and front() below needs at least one item.
  if (items.empty()) return {};
  const auto status = items.front()->status();
  const auto count = items.size();
  std::string caption = std::string(statusText(status)) + " " + std::to_string(count) +
                        " client item" + (count >= 2 ? "s" : "") + ".\n";
  return StyledText(std::move(caption), roleOf(status));
}

}  // namespace

std::string_view statusText(Status status) {
  switch (status) {
    case Status::Added:
      return "Added";
    case Status::Updated:
      return "Updated";
    case Status::Removed:
      return "Removed";
    default:
      return "Unknown";
  }
}

StyledText formatResult(const std::optional<std::vector<zv::ClientItemSummary>>& summaries) {
  if (!summaries) return StyledText("Failed to update client items.", ColorRole::red);
  // The lists point into summaries, which outlives them, so no record is copied. Their index sets
  // the output order: added, updated, removed, each in the order of the reply.
  std::array<std::vector<const zv::ClientItemSummary*>, 3> lists;
  for (const auto& summary : *summaries) {
    switch (summary.status()) {
      case Status::Added:
        lists[0].push_back(&summary);
        break;
      case Status::Updated:
        lists[1].push_back(&summary);
        break;
      case Status::Removed:
        lists[2].push_back(&summary);
        break;
      // Other statuses are left out, so a reply with only UpToDate items ends as "no updates".
      default:
        break;
    }
  }
  StyledText text;
  for (const auto& list : lists) text.append(formatItemsCaption(list));
  for (const auto& list : lists) {
    if (list.empty()) continue;
    // The leading break leaves a blank line before each header, as the text before it already ends
    // with one.
    text.append("\n" + std::string(statusText(list.front()->status())) + ":\n");
    for (const auto* summary : list) {
      text.append(singleLine(summary->name()) + " (" + summary->itemId().lowercaseString() + ")\n",
                  roleOf(summary->status()));
    }
  }
  if (text.empty()) return StyledText("Command completed (no updates).");
  return text;
}

StyledText runScheduleOutcome(std::string_view scheduleName, const zv::Uuid& scheduleId,
                              Reply reply) {
  // An absent reply counts as a refusal.
  if (!reply.value_or(false)) return StyledText("Schedule not submitted.", ColorRole::red);
  return StyledText("Submitted \"" + singleLine(scheduleName) + " (" +
                    scheduleId.lowercaseString() + ")\" schedule to be run.");
}

}  // namespace wrenfield
