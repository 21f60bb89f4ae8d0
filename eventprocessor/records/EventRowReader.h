#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/database/SqliteStatement.h"
#include "base/config/util/InternetDateTime.h"
#include "base/config/util/Uuid.h"
#include "platform/log/Logger.h"

namespace zv::eventprocessor {

// Reads the columns of one row of the event database by name into a record's fields. The
// enforcement framework writes the rows; a value this daemon cannot convert (a policy id that
// is no GUID, a date in another form) is read as absent with a log line naming the row, so one
// bad row never blocks the rows around it.
class EventRowReader {
 public:
  EventRowReader(const SqliteStatement& row, std::string_view table,
                 const platform::Logger& logger);

  // The primary key; 0 when the column holds none (it always does).
  std::int64_t id() const { return id_; }

  std::optional<std::int64_t> optionalInteger(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  std::optional<std::string> optionalText(std::string_view column) const;
  std::string text(std::string_view column) const;
  // 0 is false, any other number true; no number is false.
  bool boolean(std::string_view column) const;
  // GUID text in either letter case, with or without braces.
  std::optional<Uuid> uuid(std::string_view column) const;
  // ISO 8601 internet date-time.
  std::optional<MillisecondTime> date(std::string_view column) const;

 private:
  std::optional<int> index(std::string_view column) const;
  void leftOut(std::string_view column) const;

  const SqliteStatement& row_;
  std::string_view table_;
  const platform::Logger& logger_;
  std::int64_t id_ = 0;
};

}  // namespace zv::eventprocessor
