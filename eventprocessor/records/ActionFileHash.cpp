/*
 * Converts one hash row of an action into a record and renders that record as text, with the row
 * reader doing the conversions.
 */
#include "eventprocessor/records/ActionFileHash.h"

#include "base/config/util/StringHelpers.h"

namespace zv::eventprocessor {

ActionFileHash ActionFileHash::read(const EventRowReader& row) {
  ActionFileHash record;
  record.id = row.integer(Columns::id);
  record.algorithmId = row.uuid(Columns::algorithmId);
  record.hashBase64 = row.optionalText(Columns::hashBase64);
  // Stays nullopt for a NULL column instead of becoming 0, so a hash without an action is not
  // mistaken for one of action 0.
  record.actionId = row.optionalInteger(Columns::actionId);
  return record;
}

std::string ActionFileHash::description() const {
  PropertiesDescription properties;
  properties.add("id", std::to_string(id))
      .add("algorithmId", algorithmId ? std::optional(algorithmId->uuidString()) : std::nullopt)
      .add("hashBase64", hashBase64)
      .add("actionId", actionId ? std::optional(std::to_string(*actionId)) : std::nullopt);
  return std::string(tableName) + "\n" + properties.text();
}

}  // namespace zv::eventprocessor
