/*
 * Converts one event database row into an Action and renders an Action as text. Reading goes
 * column by column through the row reader, which logs a value it cannot convert, so such a value
 * costs its own field and not the row.
 */
#include "eventprocessor/records/Action.h"

#include "base/config/util/StringHelpers.h"

namespace zv::eventprocessor {

Action Action::read(const EventRowReader& row) {
  Action record;
  // A NULL Id becomes 0, whereas the optional fields below stay nullopt.
  record.actionId = row.integer(Columns::actionId);
  record.filePath = row.optionalText(Columns::filePath);
  record.userSid = row.optionalText(Columns::userSid);
  record.policyId = row.uuid(Columns::policyId);
  record.actionsAppliedUTC = row.date(Columns::actionsAppliedUTC);
  record.eventId = row.uuid(Columns::eventId);
  record.commandLine = row.optionalText(Columns::commandLine);
  return record;
}

std::string Action::description() const {
  PropertiesDescription properties;
  // Absent optionals are left out of the text: a row holding only Id 7 gives "QeAction" and, on
  // the next line, "actionId: 7".
  properties.add("actionId", std::to_string(actionId))
      .add("filePath", filePath)
      .add("userSid", userSid)
      .add("policyId", policyId ? std::optional(policyId->uuidString()) : std::nullopt)
      .add("actionsAppliedUTC", actionsAppliedUTC
                                    ? std::optional(internetDateTimeText(*actionsAppliedUTC))
                                    : std::nullopt)
      .add("eventId", eventId ? std::optional(eventId->uuidString()) : std::nullopt)
      .add("commandLine", commandLine);
  return std::string(tableName) + "\n" + properties.text();
}

}  // namespace zv::eventprocessor
