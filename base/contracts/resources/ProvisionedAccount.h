#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/contracts/regex/ServerRegex.h"
#include "base/xml/XmlNode.h"

namespace zv {

// A provisioned account named in a group's member lists. A name that begins with "(" is a
// regular expression (ICU syntax), compiled once here, that matches account names containing a
// match; any other name, or one that does not compile, matches only itself.
class ProvisionedAccount {
 public:
  ProvisionedAccount(std::string accountName, std::int64_t relativeId);

  // The accounts of a list element: each child holds the name, optionally followed by the
  // relative identifier. A malformed entry is logged with its XML and left out.
  static std::vector<ProvisionedAccount> array(const XmlNode& list);

  bool matches(const std::string& name) const;

  const std::string& accountName() const { return accountName_; }
  std::int64_t relativeId() const { return relativeId_; }
  const std::optional<ServerRegex>& accountNameRegex() const { return accountNameRegex_; }

  friend bool operator==(const ProvisionedAccount&, const ProvisionedAccount&) = default;

 private:
  std::string accountName_;
  std::int64_t relativeId_;
  std::optional<ServerRegex> accountNameRegex_;
};

}  // namespace zv
