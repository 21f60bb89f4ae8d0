#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/util/InternetDateTime.h"
#include "base/config/util/Uuid.h"
#include "eventprocessor/records/EventRowReader.h"

namespace zv::eventprocessor {

// One row of "QeFiles": a known executed file; reported once while its Processed flag is 0. Read
// only; this daemon never writes a record back.
struct File {
  static constexpr std::string_view tableName = "QeFiles";
  struct Columns {
    static constexpr std::string_view id = "Id";
    static constexpr std::string_view filePath = "FilePath";
    static constexpr std::string_view isBundle = "Bundle";
    static constexpr std::string_view isProcessed = "Processed";
  };

  std::int64_t id = 0;
  std::string filePath;
  bool isBundle = false;
  bool isProcessed = false;

  static File read(const EventRowReader& row);
  // The table name, a line break, then "field: value" for every field that holds one.
  std::string description() const;
  friend bool operator==(const File&, const File&) = default;
};

}  // namespace zv::eventprocessor
