#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/contracts/resources/BuiltinAccount.h"
#include "base/contracts/resources/ProvisionedAccount.h"
#include "localsecurity/accounts/LocalAccount.h"

namespace zv::localsecurity {

// One account reference of a provisioned group's lists, as the member passes match it against
// local users.
class MatchableAccount {
 public:
  virtual ~MatchableAccount() = default;
  virtual bool matches(const LocalUserAccount& account) = 0;
  // How log lines name the reference.
  virtual std::string identifier() const = 0;
  // Whether the reference gave up (its expression ran out of time): it then matches nothing.
  virtual bool failed() const { return false; }
};

// A well-known account: by relative identifier alone; its kind flags are not consulted.
class MatchableBuiltinAccount final : public MatchableAccount {
 public:
  explicit MatchableBuiltinAccount(BuiltinAccount account) : account_(account) {}
  bool matches(const LocalUserAccount& account) override;
  std::string identifier() const override;

 private:
  BuiltinAccount account_;
};

// A provisioned account: by name (a match anywhere for an expression, else exact equality), or
// else by a relative identifier other than 0. An expression that runs out of its time limit
// once is not run again and matches nothing.
class MatchableProvisionedAccount final : public MatchableAccount {
 public:
  explicit MatchableProvisionedAccount(ProvisionedAccount account) : account_(std::move(account)) {}
  bool matches(const LocalUserAccount& account) override;
  std::string identifier() const override;
  bool failed() const override { return timedOut_; }

 private:
  bool nameMatches(const std::string& name);

  ProvisionedAccount account_;
  bool timedOut_ = false;
};

std::vector<std::unique_ptr<MatchableAccount>> matchable(const std::vector<BuiltinAccount>& list);
std::vector<std::unique_ptr<MatchableAccount>> matchable(
    const std::vector<ProvisionedAccount>& list);

}  // namespace zv::localsecurity
