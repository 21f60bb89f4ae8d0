#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory/Directory.h"

namespace zv {

// Helpers over the local account directory's records.
namespace DirectoryRecords {

// Every user (group) of the node, "/Local/Default" when none is given; empty on any failure.
std::vector<platform::DirectoryRecord> allUsers(
    std::shared_ptr<platform::DirectoryNode> rootNode = nullptr);
std::vector<platform::DirectoryRecord> allGroups(
    std::shared_ptr<platform::DirectoryNode> rootNode = nullptr);
// The same lists shared rather than copied, for readers that only look.
platform::DirectoryNode::SharedRecords sharedUsers(
    std::shared_ptr<platform::DirectoryNode> rootNode = nullptr);
platform::DirectoryNode::SharedRecords sharedGroups(
    std::shared_ptr<platform::DirectoryNode> rootNode = nullptr);

// The text values of an attribute; nothing when the record has none, or only byte values
// (logged).

std::optional<std::vector<std::string>> stringValues(const platform::DirectoryRecord& record,
                                                     std::string_view attribute);
std::optional<std::string> stringValue(const platform::DirectoryRecord& record,
                                       std::string_view attribute);

// The short name of an attribute in log lines: its last non-empty part after a ":"
// ("accountPolicyData" of "dsAttrTypeNative:accountPolicyData"), `none` when it has none.
std::string attributeShortName(std::string_view attribute,
                               std::string_view none = "unknown attribute");

}  // namespace DirectoryRecords

// Status codes of the key store and authorization layers.
inline bool isSecFailure(int status) { return status != 0; }
inline bool isAuthorizationSuccess(int status) { return status == 0; }
// The message for a status code, or "Unknown error with code <code>".
std::string secErrorDescription(int status);

}  // namespace zv
