/*
 * Converts one known-file row into a File and renders it as text. None of its fields is optional,
 * so a NULL column becomes 0, an empty path or false.
 */
#include "eventprocessor/records/File.h"

#include "base/config/util/StringHelpers.h"

namespace zv::eventprocessor {

File File::read(const EventRowReader& row) {
  File record;
  record.id = row.integer(Columns::id);
  record.filePath = row.text(Columns::filePath);
  record.isBundle = row.boolean(Columns::isBundle);
  record.isProcessed = row.boolean(Columns::isProcessed);
  return record;
}

std::string File::description() const {
  PropertiesDescription properties;
  // Both flags are added as words, so a false one is spelled out and not dropped like an absent
  // optional.
  properties.add("id", std::to_string(id))
      .add("filePath", filePath)
      .add("isBundle", std::string(isBundle ? "true" : "false"))
      .add("isProcessed", std::string(isProcessed ? "true" : "false"));
  return std::string(tableName) + "\n" + properties.text();
}

}  // namespace zv::eventprocessor
