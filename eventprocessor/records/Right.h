#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/util/InternetDateTime.h"
#include "base/config/util/Uuid.h"
#include "eventprocessor/records/EventRowReader.h"

namespace zv::eventprocessor {

// One row of "QeRights": a authorization right that a known file requested. Read only; this daemon
// never writes a record back.
struct Right {
  static constexpr std::string_view tableName = "QeRights";
  struct Columns {
    static constexpr std::string_view id = "Id";
    static constexpr std::string_view fileId = "QeFileId";
    static constexpr std::string_view rightName = "RightName";
    static constexpr std::string_view isNotGranted = "NotGranted";
  };

  std::int64_t id = 0;
  std::int64_t fileId = 0;
  std::string rightName;
  bool isNotGranted = false;

  static Right read(const EventRowReader& row);
  // The table name, a line break, then "field: value" for every field that holds one.
  std::string description() const;
  friend bool operator==(const Right&, const Right&) = default;
};

}  // namespace zv::eventprocessor
