/*
 * Converts one rights row into a Right and renders it as text. None of its fields is optional, so
 * NULL columns become 0, an empty name or false.
 */
#include "eventprocessor/records/Right.h"

#include "base/config/util/StringHelpers.h"

namespace zv::eventprocessor {

Right Right::read(const EventRowReader& row) {
  Right record;
  record.id = row.integer(Columns::id);
  // The Id of the known file in "QeFiles"; 0 when the column is NULL.
  record.fileId = row.integer(Columns::fileId);
  record.rightName = row.text(Columns::rightName);
  record.isNotGranted = row.boolean(Columns::isNotGranted);
  return record;
}

std::string Right::description() const {
  PropertiesDescription properties;
  properties.add("id", std::to_string(id))
      .add("fileId", std::to_string(fileId))
      .add("rightName", rightName)
      .add("isNotGranted", std::string(isNotGranted ? "true" : "false"));
  return std::string(tableName) + "\n" + properties.text();
}

}  // namespace zv::eventprocessor
