#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "localsecurity/accounts/LocalMacAccounts.h"

namespace localsecurity_test {

// The identifier of a text the test knows to be one.
inline zv::SecurityIdentifier sidOf(std::string_view text) {
  return *zv::SecurityIdentifier::parse(text);
}

// Accounts whose every value a test sets.
class StubUser : public zv::localsecurity::DirectoryAccount<zv::localsecurity::LocalUserAccount> {
 public:
  explicit StubUser(zv::localsecurity::LocalAccountFields fields)
      : DirectoryAccount(std::move(fields)) {}
};

class StubGroup : public zv::localsecurity::DirectoryAccount<zv::localsecurity::LocalGroupAccount> {
 public:
  explicit StubGroup(zv::localsecurity::LocalAccountFields fields,
                     std::vector<std::string> members = {})
      : DirectoryAccount(std::move(fields)), members_(std::move(members)) {}
  const std::vector<std::string>& members() const override { return members_; }

 private:
  std::vector<std::string> members_;
};

}  // namespace localsecurity_test
