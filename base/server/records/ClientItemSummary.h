#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"

namespace zv {

// What crosses between processes about one client item: its id, name and last change, and
// what a listing or an update did with it. The core daemon makes the summaries; the control
// tool and the self-service application show them. Identified by its item id.
class ClientItemSummary {
 public:
  using Date = std::chrono::system_clock::time_point;

  enum class Status {
    UpToDate = 0,  // the stored item is current
    Added = 1,
    Updated = 2,
    Removed = 3,
    NotAdded = 4,
    NotFound = 5,
    Summary = 6,  // a listing entry; no change implied
  };

  ClientItemSummary(const Uuid& itemId, std::string name, Date lastModified, Status status);

  const Uuid& id() const { return itemId_; }
  const Uuid& itemId() const { return itemId_; }
  Date lastModified() const { return lastModified_; }
  const std::string& name() const { return name_; }
  Status status() const { return status_; }

  // The form that crosses between processes: "itemId" (GUID text), "lastModified" (seconds
  // since 1970, a fraction allowed), "name" and "status" (the status's integer), in that order.
  nlohmann::ordered_json toJson() const;
  // All four keys are required, each of its type; a status outside 0 to 6 is refused.
  static std::expected<ClientItemSummary, JsonDecodingError> fromJson(const nlohmann::json& json);

  // The GUID, a tab, the date as "2024-01-31 08:15:00 +0000", a tab and the name.
  std::string description() const;

  friend bool operator==(const ClientItemSummary&, const ClientItemSummary&) = default;

 private:
  Uuid itemId_;
  std::string name_;
  Date lastModified_;
  Status status_;
};

}  // namespace zv
