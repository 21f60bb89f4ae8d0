#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/directory/Directory.h"

// Lookups of one user or group record by equality on one attribute, at most one result, in a
// node or, when none is given, in the local node "/Local/Default". A record that does not exist
// is no error.
namespace zv::localsecurity::RecordLookups {

using Node = std::shared_ptr<platform::DirectoryNode>;

// By record name; the directory's error is handed on.
std::expected<std::optional<platform::DirectoryRecord>, platform::DirectoryError> record(
    std::string_view name, std::string_view recordType, Node rootNode = nullptr);
// The same with the error logged and taken as no record.
std::optional<platform::DirectoryRecord> user(std::string_view name, Node rootNode = nullptr);
std::optional<platform::DirectoryRecord> group(std::string_view name, Node rootNode = nullptr);
// By a numeric attribute (a user or group id), errors logged.
std::optional<platform::DirectoryRecord> record(std::int64_t uniqueId, std::string_view recordType,
                                                std::string_view attribute,
                                                Node rootNode = nullptr);

}  // namespace zv::localsecurity::RecordLookups
