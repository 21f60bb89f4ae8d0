#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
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
inline constexpr std::string_view kAttributeSMBSID = "dsAttrTypeStandard:SMBSID";
// A user's password facts as a property list (a byte value): "passwordLastSetTime", seconds
// since 1970, when the last change is known.
inline constexpr std::string_view kAttributeAccountPolicyData =
    "dsAttrTypeNative:accountPolicyData";

inline constexpr std::string_view kLocalDefaultNode = "/Local/Default";
inline constexpr std::string_view kSearchNode = "/Search";

// Nodes by type: the local nodes and the authentication search path, both the local account
// files here.
enum class DirectoryNodeType : std::uint32_t { localNodes = 0x2200, authentication = 0x2201 };

// The error code of a record that does not exist.
inline constexpr long kDirectoryRecordNotFound = -14136;
// The error code of the authentication check for an account that is disabled (it expired).
inline constexpr long kDirectoryAccountDisabled = 5401;
// The error code of an account file that cannot be read.
inline constexpr long kDirectoryFileUnreadable = 5;
// The error code of a member that cannot leave a group because it is the user's primary group.
inline constexpr long kDirectoryPrimaryGroupMember = 6;

struct DirectoryError {
  long code = 0;
  std::string description;
};

// What the shadow file says about a user's log-ins: whether the user has an entry there, and
// the day the account expires. Never the password hash.
struct ShadowEntry {
  enum class State { present, missing, unreadable };
  State state = State::missing;
  // Days since 1970-01-01; none (or 0) when the account never expires.
  std::optional<std::int64_t> expiryDay;
};

// One user or group with its attributes: text values, and byte values apart.
struct DirectoryRecord {
  std::string recordType;
  std::string name;
  std::map<std::string, std::vector<std::string>, std::less<>> attributes;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>, std::less<>> dataAttributes;
  // Users of the local account files only.
  std::optional<ShadowEntry> shadow;
};

class DirectoryNode {
 public:
  virtual ~DirectoryNode() = default;
  virtual const std::string& path() const = 0;
  virtual std::expected<std::vector<DirectoryRecord>, DirectoryError> records(
      std::string_view recordType) = 0;
  // The same records, shared instead of copied, for readers that only look: a node may hand
  // out one list for as long as its source is unchanged.
  using SharedRecords = std::shared_ptr<const std::vector<DirectoryRecord>>;
  virtual std::expected<SharedRecords, DirectoryError> sharedRecords(std::string_view recordType);
  // The name of the first user whose unique id reads `id` exactly; nothing when none does.
  // Asked at every launch: the names of one shared list are indexed once, and a node whose
  // users carry facts from more files than their names may answer from the names' file alone.
  virtual std::expected<std::optional<std::string>, DirectoryError> userNameForId(
      std::string_view id);
  // The node's search path (meaningful for the search node): the nodes asked in turn.
  virtual std::expected<std::vector<std::string>, DirectoryError> searchPath() = 0;

  // Membership changes of records found on this node; a node that cannot change its groups
  // answers an error. Adding a member that already is one may succeed or fail.
  virtual std::expected<void, DirectoryError> addMember(const DirectoryRecord& user,
                                                        const DirectoryRecord& group);
  virtual std::expected<void, DirectoryError> removeMember(const DirectoryRecord& user,
                                                           const DirectoryRecord& group);
};

// Whether a user or group name may reach the account tools: not empty, not starting with "-"
// (which a tool would take for an option), no ":" or "," (the account files' separators) and
// no control characters. Any other name is treated as one that does not exist.
bool isSafeAccountName(std::string_view name);

// The record of that type and name on the node, looked up afresh. The administrators group is
// found by its record name "admin" as well as by its own. A name that is not safe is not found.
std::expected<DirectoryRecord, DirectoryError> findRecord(DirectoryNode& node,
                                                          std::string_view recordType,
                                                          std::string_view name);

// The name of the first record of that type whose attribute holds the value, nothing when no
// record does; an error when the node cannot be read.
std::expected<std::optional<std::string>, DirectoryError> findRecordName(
    DirectoryNode& node, std::string_view recordType, std::string_view attribute,
    std::string_view value);

// The first record of that type whose attribute holds a value equal to `value`, or nothing: a
// lookup for at most one record. A record name matches any of the record's names.
std::expected<std::optional<DirectoryRecord>, DirectoryError> findFirstRecord(
    DirectoryNode& node, std::string_view recordType, std::string_view attribute,
    std::string_view value);

// Whether the user may authenticate: an account that expired before `now` (by the shadow file's
// day count, as the shadow suite judges it) fails with kDirectoryAccountDisabled; a user without
// a shadow entry, or whose entry cannot be read, fails with another code. A locked password is
// no concern of this check.
std::expected<void, DirectoryError> authenticationAllowed(
    const DirectoryRecord& user,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether the user belongs to the group: listed as a member, or the group is the user's primary
// group.
bool isMember(const DirectoryRecord& user, const DirectoryRecord& group);
// Whether the group is the user's primary group, which no group tool can take away.
bool isPrimaryGroup(const DirectoryRecord& user, const DirectoryRecord& group);

class DirectoryService {
 public:
  virtual ~DirectoryService() = default;
  virtual std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> openNode(
      std::string_view path) = 0;
  // The node of a type: the local node for local nodes, the search node for the
  // authentication search path.
  std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> openNodeOfType(
      DirectoryNodeType type);
};

// The backend in use: the local account files unless a test installed another.
DirectoryService& directoryService();
void setDirectoryServiceForTesting(std::shared_ptr<DirectoryService> service);

}  // namespace platform
