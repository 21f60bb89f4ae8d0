#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/util/InternetDateTime.h"
#include "base/config/util/Uuid.h"
#include "eventprocessor/records/EventRowReader.h"

namespace zv::eventprocessor {

// One row of "QeJustification": a justification a user gave for a file under a policy. Read only;
// this daemon never writes a record back.
struct Justification {
  static constexpr std::string_view tableName = "QeJustification";
  struct Columns {
    static constexpr std::string_view justificationId = "Id";
    static constexpr std::string_view filePath = "FilePath";
    static constexpr std::string_view userSid = "UserSid";
    static constexpr std::string_view policyId = "PolicyId";
    static constexpr std::string_view justification = "Justification";
    static constexpr std::string_view actionsAppliedUTC = "ActionsAppliedUTC";
    static constexpr std::string_view eventId = "EventId";
    static constexpr std::string_view commandLine = "CommandLine";
  };

  std::int64_t justificationId = 0;
  std::optional<std::string> filePath;
  std::optional<std::string> userSid;
  std::optional<Uuid> policyId;
  std::optional<std::string> justification;
  std::optional<MillisecondTime> actionsAppliedUTC;
  std::optional<Uuid> eventId;
  std::optional<std::string> commandLine;

  static Justification read(const EventRowReader& row);
  // The table name, a line break, then "field: value" for every field that holds one.
  std::string description() const;
  friend bool operator==(const Justification&, const Justification&) = default;
};

}  // namespace zv::eventprocessor
