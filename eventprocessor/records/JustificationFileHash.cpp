/*
 * Converts one hash row of a justification into a record and renders that record as text, leaving
 * the conversions and their logging to the row reader.
 */
#include "eventprocessor/records/JustificationFileHash.h"

#include "base/config/util/StringHelpers.h"

namespace zv::eventprocessor {

JustificationFileHash JustificationFileHash::read(const EventRowReader& row) {
  JustificationFileHash record;
  record.id = row.integer(Columns::id);
  record.algorithmId = row.uuid(Columns::algorithmId);
  record.hashBase64 = row.optionalText(Columns::hashBase64);
  // Optional, unlike id above: a NULL reference stays nullopt and so differs from a reference to
  // row 0.
  record.justificationId = row.optionalInteger(Columns::justificationId);
  return record;
}

std::string JustificationFileHash::description() const {
  PropertiesDescription properties;
  properties.add("id", std::to_string(id))
      .add("algorithmId", algorithmId ? std::optional(algorithmId->uuidString()) : std::nullopt)
      .add("hashBase64", hashBase64)
      .add("justificationId",
           justificationId ? std::optional(std::to_string(*justificationId)) : std::nullopt);
  return std::string(tableName) + "\n" + properties.text();
}

}  // namespace zv::eventprocessor
