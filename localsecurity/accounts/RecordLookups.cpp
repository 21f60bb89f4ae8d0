/*
 * Turns a name or a numeric id into an equality search for one directory record. user() and
 * group() run record() by name and pass its result through logged(), so their callers see a failed
 * search and an absent record alike, as nothing. The lookup by id does its own logging to the same
 * end. In each case a null node is first replaced by the local default node.
 */
#include "localsecurity/accounts/RecordLookups.h"

#include <string>

#include "localsecurity/LocalSecurityLog.h"

namespace zv::localsecurity::RecordLookups {
namespace {

const platform::Logger& logger() {
  static const platform::Logger instance = localSecurityLogger(LogCategory::odRecord);
  return instance;
}

// Opening the local node can fail; its error has the same type as a search error, so callers
// handle both in one place.
std::expected<Node, platform::DirectoryError> nodeOrLocal(Node node) {
  if (node) return node;
  return platform::directoryService().openNode(platform::kLocalDefaultNode);
}

// The outer layer tells whether the search worked, the inner one whether a record was found; only
// a failed search is logged.
std::optional<platform::DirectoryRecord> logged(
    std::expected<std::optional<platform::DirectoryRecord>, platform::DirectoryError> found,
    std::string_view kind, std::string_view name) {
  if (found) return std::move(*found);
  logger().error("Error getting local {} {}: {} (error code {})", kind, name,
                 found.error().description, found.error().code);
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<platform::DirectoryRecord>, platform::DirectoryError> record(
    std::string_view name, std::string_view recordType, Node rootNode) {
  auto node = nodeOrLocal(std::move(rootNode));
  // Must come before the search: **node unwraps first the expected, then the shared pointer.
  if (!node) return std::unexpected(node.error());
  return platform::findFirstRecord(**node, recordType, platform::kAttributeRecordName, name);
}

std::optional<platform::DirectoryRecord> user(std::string_view name, Node rootNode) {
  return logged(record(name, platform::kRecordTypeUsers, std::move(rootNode)), "user", name);
}

std::optional<platform::DirectoryRecord> group(std::string_view name, Node rootNode) {
  return logged(record(name, platform::kRecordTypeGroups, std::move(rootNode)), "group", name);
}

std::optional<platform::DirectoryRecord> record(std::int64_t uniqueId, std::string_view recordType,
                                                std::string_view attribute, Node rootNode) {
  auto node = nodeOrLocal(std::move(rootNode));
  // The id is compared as decimal text, so 501 looks for the value "501".
  auto found =
      node ? platform::findFirstRecord(**node, recordType, attribute, std::to_string(uniqueId))
           : std::unexpected(node.error());
  if (found) return std::move(*found);
  // Any record type other than users is called "group" in this line.
  logger().error("Error getting local {} id {}: {} (error code {})",
                 recordType == platform::kRecordTypeUsers ? "user" : "group", uniqueId,
                 found.error().description, found.error().code);
  return std::nullopt;
}

}  // namespace zv::localsecurity::RecordLookups
