#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/authorization/AuthorizationDatabase.h"

namespace platform {

// A rights database in memory for tests: holds definitions, answers a scripted status for the
// calls on a right instead of doing them, and records every change as "set <right>" or
// "remove <right>".
class ScriptedAuthorizationDatabase final : public AuthorizationDatabase {
 public:
  enum class Call { Get, Set, Remove };

  std::expected<Definition, std::int32_t> rightGet(const std::string& right) const override;
  std::int32_t rightSet(const std::string& right, const Definition& definition) override;
  std::int32_t rightRemove(const std::string& right) override;
  // Always readable as a whole: its calls fail one by one, as failWith scripts them.
  std::optional<std::string> unreadable() const override { return std::nullopt; }

  // From now on the call on this right answers `status` and changes nothing.
  void failWith(Call call, const std::string& right, std::int32_t status);
  std::vector<std::string> changes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Definition> rights_;
  std::map<std::pair<Call, std::string>, std::int32_t> failures_;
  std::vector<std::string> changes_;
};

}  // namespace platform
