#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace localsecurity_test {

// Provisioned-user and provisioned-group items as the management server writes them, for the
// accounts of the provisioning fixture.
struct UserItem {
  std::string itemId;
  std::string accountName;
  std::int64_t relativeId = 0;
  std::optional<std::string> fullName;
  std::int64_t flags = 513;
  std::string passwordHash;
  // PasswordLength, then the four character classes; change authorization is asked unless
  // told otherwise.
  std::optional<int> randomLength;
  bool randomNeedsAuthorization = true;
};

struct AccountReference {
  std::string accountName;
  std::int64_t relativeId = 0;
};

struct GroupItem {
  std::string itemId;
  std::string accountName;
  std::int64_t relativeId = 0;
  bool exactMembership = false;
  std::vector<std::int64_t> includeBuiltin, excludeBuiltin, ignoreBuiltin;
  std::vector<AccountReference> include, exclude, ignore;
};

std::string xmlEscaped(const std::string& text);
std::string userItemXml(const UserItem& item);
std::string groupItemXml(const GroupItem& item);

}  // namespace localsecurity_test
