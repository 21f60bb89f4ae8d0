#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

// One stored membership row.
struct QELJITStoredRow {
  std::string user;
  std::int32_t pid = 0;
  std::string group;
  std::int64_t flags = 0;
  std::int64_t whenToRemove = 0;  // seconds since 1970

  friend bool operator==(const QELJITStoredRow&, const QELJITStoredRow&) = default;
};

// Where the manager keeps the memberships it added, so that a restarted manager ends them.
class QELJITStore {
 public:
  virtual ~QELJITStore() = default;
  // True when the row was written; a new row every time.
  virtual bool addManagedEntry(const std::string& user, std::int32_t pid, const std::string& group,
                               std::int64_t flags, std::int64_t timeToRemove) = 0;
  // The rows of one membership of the process replaced by one, at once.
  virtual bool replaceManagedEntries(const std::string& user, std::int32_t pid,
                                     const std::string& group, std::int64_t flags,
                                     std::int64_t timeToRemove) = 0;
  virtual void deleteManagedPid(std::int32_t pid) = 0;
  virtual void deleteManagedPid(std::int32_t pid, const std::string& user,
                                const std::string& group) = 0;
  virtual void deleteAllManagedEntries() = 0;
  virtual std::vector<QELJITStoredRow> loadRows() = 0;
};

}  // namespace qel
