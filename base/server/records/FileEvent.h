#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/model/JsonDecoding.h"
#include "base/security/FileHash.h"
#include "base/server/records/RightEvent.h"

namespace zv {

// A file the event processing daemon has seen, with its hashes and the right events recorded
// for it, as the file inventory daemon receives it. Every field may be absent.
struct FileEvent {
  std::optional<std::string> filePath;
  std::optional<std::vector<FileHash>> fileHashes;
  std::optional<std::vector<RightEvent>> rightEvents;
  std::optional<bool> isAppBundle;

  FileEvent() = default;
  // Path, hashes and the bundle flag are always present in an event made this way.
  FileEvent(std::string filePath, std::vector<FileHash> fileHashes,
            std::optional<std::vector<RightEvent>> rightEvents, bool isAppBundle);

  // "filePath", "fileHashes", "rightEvents" and "isAppBundle", each only when present.
  nlohmann::ordered_json toJson() const;
  // Any key may be missing (or null); a present value of the wrong type fails the whole event.
  static std::expected<FileEvent, JsonDecodingError> fromJson(const nlohmann::json& json);

  // The payload that crosses between the daemons: the UTF-8 JSON text of an array of events.
  // A text that is not UTF-8 (a path of raw bytes) cannot travel and fails the payload.
  static std::expected<std::string, std::string> payload(const std::vector<FileEvent>& events);
  static std::expected<std::vector<FileEvent>, std::string> fromPayload(std::string_view payload);
};

}  // namespace zv
