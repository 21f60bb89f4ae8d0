/*
 * Converts one justification row into a record and renders that record as text. The row reader
 * fetches each column by name and logs what it cannot convert, so a bad GUID or date empties its
 * own field while the rest of the row is kept.
 */
#include "eventprocessor/records/Justification.h"

#include "base/config/util/StringHelpers.h"

namespace zv::eventprocessor {

Justification Justification::read(const EventRowReader& row) {
  Justification record;
  record.justificationId = row.integer(Columns::justificationId);
  record.filePath = row.optionalText(Columns::filePath);
  record.userSid = row.optionalText(Columns::userSid);
  record.policyId = row.uuid(Columns::policyId);
  record.justification = row.optionalText(Columns::justification);
  record.actionsAppliedUTC = row.date(Columns::actionsAppliedUTC);
  // Whatever the column holds at the moment of reading; NULL gives nullopt.
  record.eventId = row.uuid(Columns::eventId);
  record.commandLine = row.optionalText(Columns::commandLine);
  return record;
}

std::string Justification::description() const {
  PropertiesDescription properties;
  // The GUIDs and the date are dereferenced only when present; otherwise nullopt is passed, which
  // keeps the field out of the text.
  properties.add("justificationId", std::to_string(justificationId))
      .add("filePath", filePath)
      .add("userSid", userSid)
      .add("policyId", policyId ? std::optional(policyId->uuidString()) : std::nullopt)
      .add("justification", justification)
      .add("actionsAppliedUTC", actionsAppliedUTC
                                    ? std::optional(internetDateTimeText(*actionsAppliedUTC))
                                    : std::nullopt)
      .add("eventId", eventId ? std::optional(eventId->uuidString()) : std::nullopt)
      .add("commandLine", commandLine);
  return std::string(tableName) + "\n" + properties.text();
}

}  // namespace zv::eventprocessor
