#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Record types and attribute names as the directory service spells them.
inline constexpr std::string_view kRecordTypeUsers = "dsRecTypeStandard:Users";
inline constexpr std::string_view kRecordTypeGroups = "dsRecTypeStandard:Groups";
inline constexpr std::string_view kAttributeRecordName = "dsAttrTypeStandard:RecordName";
inline constexpr std::string_view kAttributeUniqueID = "dsAttrTypeStandard:UniqueID";
inline constexpr std::string_view kAttributePrimaryGroupID = "dsAttrTypeStandard:PrimaryGroupID";
inline constexpr std::string_view kAttributeRealName = "dsAttrTypeStandard:RealName";
inline constexpr std::string_view kAttributeHomeDirectory = "dsAttrTypeStandard:NFSHomeDirectory";
inline constexpr std::string_view kAttributeUserShell = "dsAttrTypeStandard:UserShell";
inline constexpr std::string_view kAttributeGroupMembership = "dsAttrTypeStandard:GroupMembership";
inline constexpr std::string_view kAttributeSearchPath = "dsAttrTypeStandard:CSPSearchPath";

inline constexpr std::string_view kLocalDefaultNode = "/Local/Default";
inline constexpr std::string_view kSearchNode = "/Search";

struct DirectoryError {
  long code = 0;
  std::string description;
};

// One user or group with its attributes; every value is text.
struct DirectoryRecord {
  std::string recordType;
  std::string name;
  std::map<std::string, std::vector<std::string>, std::less<>> attributes;
};

class DirectoryNode {
 public:
  virtual ~DirectoryNode() = default;
  virtual const std::string& path() const = 0;
  virtual std::expected<std::vector<DirectoryRecord>, DirectoryError> records(
      std::string_view recordType) = 0;
  // The node's search path (meaningful for the search node): the nodes asked in turn.
  virtual std::expected<std::vector<std::string>, DirectoryError> searchPath() = 0;
};

class DirectoryService {
 public:
  virtual ~DirectoryService() = default;
  virtual std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> openNode(
      std::string_view path) = 0;
};

// The backend in use: the local account files unless a test installed another.
DirectoryService& directoryService();
void setDirectoryServiceForTesting(std::shared_ptr<DirectoryService> service);

}  // namespace platform
