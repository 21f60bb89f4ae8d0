#pragma once

#include <filesystem>
#include <string_view>

#include "platform/authorization/AuthorizationDatabase.h"

namespace platform {

// The rights database as one property-list file holding a dictionary of right names to their
// definitions. A missing file is an empty database. Every change reads, changes and replaces
// the whole file under an exclusive lock on its folder (so concurrent writers, in this process
// or another, never lose each other's changes), written atomically, root-owned (when running
// as root) and readable by its owner only. A file that cannot be parsed, is not a dictionary of
// dictionaries, or is not safely owned is reported (Internal) and never overwritten, so that a
// damaged database can still be looked at and repaired by hand.
class PlistAuthorizationDatabase final : public AuthorizationDatabase {
 public:
  static constexpr std::string_view kLogicalPath = "/var/lib/velmora/authorization/rights.plist";

  // The database at its logical path under the system root.
  PlistAuthorizationDatabase();
  explicit PlistAuthorizationDatabase(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  std::expected<Definition, std::int32_t> rightGet(const std::string& right) const override;
  std::int32_t rightSet(const std::string& right, const Definition& definition) override;
  std::int32_t rightRemove(const std::string& right) override;
  // "<file> <what is wrong with it>", e.g. "… is a folder, not a file".
  std::optional<std::string> unreadable() const override;

 private:
  std::filesystem::path file_;
};

}  // namespace platform
