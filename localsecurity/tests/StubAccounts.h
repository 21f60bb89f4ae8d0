#pragma once

#include <optional>
#include <string>
#include <vector>

#include "localsecurity/accounts/LocalAccount.h"

namespace localsecurity_test {

// The identifier of a text the test knows to be one.
inline zv::SecurityIdentifier sidOf(std::string_view text) {
  return *zv::SecurityIdentifier::parse(text);
}

// Accounts whose every value a test sets.
struct StubAccountValues {
  std::string hostName = "host";
  std::string machineName = "Computer";
  std::string accountName = "someone";
  std::optional<std::string> realName;
  zv::SecurityIdentifier securityId = zv::SecurityIdentifier::null();
  bool isBuiltIn = false;
  std::optional<std::chrono::system_clock::time_point> lastPasswordChange;
  zv::localsecurity::AccountFlags flags{513};
  std::vector<std::string> members;
};

template <typename Protocol>
class StubAccount : public Protocol {
 public:
  explicit StubAccount(StubAccountValues values) : values_(std::move(values)) {}

  const std::string& hostName() const override { return values_.hostName; }
  const std::string& machineName() const override { return values_.machineName; }
  const std::string& accountName() const override { return values_.accountName; }
  const std::optional<std::string>& realName() const override { return values_.realName; }
  const zv::SecurityIdentifier& securityId() const override { return values_.securityId; }
  bool isBuiltIn() const override { return values_.isBuiltIn; }
  const std::optional<std::chrono::system_clock::time_point>& lastPasswordChange() const override {
    return values_.lastPasswordChange;
  }
  zv::localsecurity::AccountFlags flags() const override { return values_.flags; }

 protected:
  StubAccountValues values_;
};

using StubUser = StubAccount<zv::localsecurity::LocalUserAccount>;

class StubGroup : public StubAccount<zv::localsecurity::LocalGroupAccount> {
 public:
  using StubAccount::StubAccount;
  const std::vector<std::string>& members() const override { return values_.members; }
};

}  // namespace localsecurity_test
