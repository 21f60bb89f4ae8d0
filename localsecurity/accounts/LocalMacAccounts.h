#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localsecurity/accounts/AccountIdentifiers.h"
#include "localsecurity/accounts/LocalAccount.h"
#include "platform/directory/Directory.h"

namespace zv::localsecurity {

// The fields every record of a directory account holds.
struct LocalAccountFields {
  std::optional<std::int64_t> uniqueId;  // the user or group id
  std::string hostName;
  std::string machineName;
  std::string accountName;
  std::optional<std::string> realName;
  SecurityIdentifier securityId = SecurityIdentifier::null();
  bool isBuiltIn = false;
  std::optional<std::chrono::system_clock::time_point> lastPasswordChange;
  AccountFlags flags;
};

// The getters of an account read from a directory record, over its fields.
template <typename Protocol>
class DirectoryAccount : public Protocol {
 public:
  const std::optional<std::int64_t>& uniqueId() const { return fields_.uniqueId; }
  const std::string& hostName() const override { return fields_.hostName; }
  const std::string& machineName() const override { return fields_.machineName; }
  const std::string& accountName() const override { return fields_.accountName; }
  const std::optional<std::string>& realName() const override { return fields_.realName; }
  const SecurityIdentifier& securityId() const override { return fields_.securityId; }
  bool isBuiltIn() const override { return fields_.isBuiltIn; }
  const std::optional<std::chrono::system_clock::time_point>& lastPasswordChange() const override {
    return fields_.lastPasswordChange;
  }
  AccountFlags flags() const override { return fields_.flags; }

 protected:
  explicit DirectoryAccount(LocalAccountFields fields) : fields_(std::move(fields)) {}
  LocalAccountFields fields_;
};

// A local user read from its directory record. Its identifier comes from its user id, or from
// its name when the id is no number; one that cannot be made is the null identifier S-1-0,
// with an error line.
class LocalMacUserAccount final : public DirectoryAccount<LocalUserAccount> {
 public:
  LocalMacUserAccount(const platform::DirectoryRecord& record, std::string hostName,
                      std::string machineName, const AccountIdentifiers& identifiers);

  // One account per user record of the node (the local node when none), in the directory's
  // order; none when the directory cannot be read.
  static std::vector<std::shared_ptr<const LocalUserAccount>> allUsers(
      std::shared_ptr<platform::DirectoryNode> rootNode, const std::string& hostName,
      const std::string& machineName, const AccountIdentifiers& identifiers);
  // One account per user record already read.
  static std::vector<std::shared_ptr<const LocalUserAccount>> usersOf(
      const std::vector<platform::DirectoryRecord>& records, const std::string& hostName,
      const std::string& machineName, const AccountIdentifiers& identifiers);
};

// A local group read from its directory record: no last password change and the flags 1,
// whatever the record holds.
class LocalMacGroupAccount final : public DirectoryAccount<LocalGroupAccount> {
 public:
  LocalMacGroupAccount(const platform::DirectoryRecord& record, std::string hostName,
                       std::string machineName, const AccountIdentifiers& identifiers);

  static std::vector<std::shared_ptr<const LocalGroupAccount>> allGroups(
      std::shared_ptr<platform::DirectoryNode> rootNode, const std::string& hostName,
      const std::string& machineName, const AccountIdentifiers& identifiers);

  const std::vector<std::string>& members() const override { return members_; }
  // The part of its record that membership is judged by (platform::isMember): its name, group
  // id and listed members, as read with the rest.
  const platform::DirectoryRecord& membershipRecord() const { return membershipRecord_; }

 private:
  std::vector<std::string> members_;
  platform::DirectoryRecord membershipRecord_;
};

}  // namespace zv::localsecurity
