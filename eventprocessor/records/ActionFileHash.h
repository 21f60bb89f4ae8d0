#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/util/InternetDateTime.h"
#include "base/config/util/Uuid.h"
#include "eventprocessor/records/EventRowReader.h"

namespace zv::eventprocessor {

// One row of "QeActionFileHash": a hash of the file of an action row. Read only; this daemon never
// writes a record back.
struct ActionFileHash {
  static constexpr std::string_view tableName = "QeActionFileHash";
  struct Columns {
    static constexpr std::string_view id = "Id";
    static constexpr std::string_view algorithmId = "AlgorithmId";
    static constexpr std::string_view hashBase64 = "HashBase64";
    static constexpr std::string_view actionId = "QeActionId";
  };

  std::int64_t id = 0;
  std::optional<Uuid> algorithmId;
  std::optional<std::string> hashBase64;
  std::optional<std::int64_t> actionId;

  static ActionFileHash read(const EventRowReader& row);
  // The table name, a line break, then "field: value" for every field that holds one.
  std::string description() const;
  friend bool operator==(const ActionFileHash&, const ActionFileHash&) = default;
};

}  // namespace zv::eventprocessor
