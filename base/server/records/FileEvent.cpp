/*
 * Converts file events to JSON and back, singly and as the text payload that holds an array of
 * them. Each optional field stays distinct from an empty or false one: an absent field writes no
 * key, and a missing or null key reads as absent. The local readers share that rule through
 * present, and fromJson runs them in turn, stopping at the first error. payload and fromPayload
 * build on toJson and fromJson and report failures as plain text.
 */
#include "base/server/records/FileEvent.h"

namespace zv {
namespace {

constexpr std::string_view kFilePath = "filePath";
constexpr std::string_view kFileHashes = "fileHashes";
constexpr std::string_view kRightEvents = "rightEvents";
constexpr std::string_view kIsAppBundle = "isAppBundle";

// Three outcomes in one type: an error for a wrong type, an empty optional for a missing or null
// key, or the value.
template <typename T>
using Member = std::expected<std::optional<T>, JsonDecodingError>;

// The member's value, or nothing when the key is missing or null.
const nlohmann::json* present(const nlohmann::json& json, std::string_view key) {
  // The pointer refers into the caller's json and is valid only as long as that is.
  const auto found = json.find(key);
  return found == json.end() || found->is_null() ? nullptr : &*found;
}

Member<std::string> text(const nlohmann::json& json, std::string_view key) {
  const auto* value = present(json, key);
  // The empty optional counts as success here, so callers that test the result see only wrong
  // types as errors.
  if (!value) return std::nullopt;
  if (!value->is_string()) return std::unexpected(JsonDecodingError::wrongType(key, "a string"));
  return value->get<std::string>();
}

Member<bool> flag(const nlohmann::json& json, std::string_view key) {
  const auto* value = present(json, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) return std::unexpected(JsonDecodingError::wrongType(key, "a Boolean"));
  return value->get<bool>();
}

Member<std::vector<FileHash>> hashes(const nlohmann::json& json) {
  const auto* value = present(json, kFileHashes);
  if (!value) return std::nullopt;
  if (!value->is_array())
    return std::unexpected(JsonDecodingError::wrongType(kFileHashes, "an array"));
  std::vector<FileHash> list;
  for (const auto& element : *value) {
    auto hash = FileHash::fromJson(element);
    // FileHash reports its own kind of error, so its description is folded into a wrong-type error
    // on "fileHashes".
    if (!hash)
      return std::unexpected(JsonDecodingError::wrongType(
          kFileHashes, "a list of file hashes (" + hash.error().description + ")"));
    list.push_back(std::move(*hash));
  }
  return list;
}

Member<std::vector<RightEvent>> rights(const nlohmann::json& json) {
  const auto* value = present(json, kRightEvents);
  if (!value) return std::nullopt;
  if (!value->is_array())
    return std::unexpected(JsonDecodingError::wrongType(kRightEvents, "an array"));
  std::vector<RightEvent> list;
  for (const auto& element : *value) {
    auto right = RightEvent::fromJson(element);
    // A right that does not decode is reported against "rightEvents", with the inner message in
    // brackets, such as the one for a missing "notGranted".
    if (!right)
      return std::unexpected(JsonDecodingError::wrongType(
          kRightEvents, "a list of right events (" + right.error().description() + ")"));
    list.push_back(std::move(*right));
  }
  return list;
}

}  // namespace

FileEvent::FileEvent(std::string filePath, std::vector<FileHash> fileHashes,
                     std::optional<std::vector<RightEvent>> rightEvents, bool isAppBundle)
    : filePath(std::move(filePath)),
      fileHashes(std::move(fileHashes)),
      rightEvents(std::move(rightEvents)),
      isAppBundle(isAppBundle) {}

nlohmann::ordered_json FileEvent::toJson() const {
  // Starting from object() makes an event without fields come out as {}; a default JSON value
  // would be written as null, which fromJson refuses.
  auto json = nlohmann::ordered_json::object();
  if (filePath) json[kFilePath] = *filePath;
  if (fileHashes) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& hash : *fileHashes) list.push_back(nlohmann::ordered_json(hash.toJson()));
    json[kFileHashes] = std::move(list);
  }
  if (rightEvents) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& right : *rightEvents) list.push_back(right.toJson());
    json[kRightEvents] = std::move(list);
  }
  // Tests whether the flag is present, not whether it is true, so a present false is written as
  // false.
  if (isAppBundle) json[kIsAppBundle] = *isAppBundle;
  return json;
}

std::expected<FileEvent, JsonDecodingError> FileEvent::fromJson(const nlohmann::json& json) {
  // Must come first: find on a JSON value that is not an object finds nothing, so [] would
  // otherwise decode as an event with every field absent.
  if (auto object = JsonFields::requireObject(json); !object)
    return std::unexpected(object.error());
  FileEvent event;
  auto path = text(json, kFilePath);
  if (!path) return std::unexpected(path.error());
  auto fileHashes = hashes(json);
  if (!fileHashes) return std::unexpected(fileHashes.error());
  auto rightEvents = rights(json);
  if (!rightEvents) return std::unexpected(rightEvents.error());
  auto bundle = flag(json, kIsAppBundle);
  if (!bundle) return std::unexpected(bundle.error());
  event.filePath = std::move(*path);
  event.fileHashes = std::move(*fileHashes);
  event.rightEvents = std::move(*rightEvents);
  event.isAppBundle = *bundle;
  return event;
}

std::expected<std::string, std::string> FileEvent::payload(const std::vector<FileEvent>& events) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& event : events) list.push_back(event.toJson());
  // Putting raw bytes into a JSON string is accepted; it is dump that checks for UTF-8 and throws
  // type_error, so only this call needs the guard.
  try {
    return list.dump();
  } catch (const nlohmann::json::type_error& error) {
    return std::unexpected(std::string("The file events cannot be written as JSON: ") +
                           error.what());
  }
}

std::expected<std::vector<FileEvent>, std::string> FileEvent::fromPayload(
    std::string_view payload) {
  // The false turns off parse exceptions; malformed text then gives a discarded value, tested
  // next.
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded()) return std::unexpected("The file events are not valid JSON.");
  // Without this check {} would pass as an empty list, since looping over an object visits its
  // values.
  if (!json.is_array()) return std::unexpected("The file events are not a JSON array.");
  std::vector<FileEvent> events;
  for (const auto& element : json) {
    auto event = fromJson(element);
    // One bad event fails the whole payload, and the events before it are dropped.
    if (!event) return std::unexpected(event.error().description());
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace zv
