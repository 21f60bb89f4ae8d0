#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/directory/Directory.h"

namespace platform {

// An in-memory local node for tests: users and groups set up by the test, membership changes
// applied and recorded ("add ada admin", "remove ada admin"), and failures on demand.
class RecordingDirectory : public DirectoryService {
 public:
  RecordingDirectory();

  void addUser(const std::string& name, int uid, int primaryGroupId);
  // Adds the group, or replaces the one of that name.
  void addGroup(const std::string& name, int groupId, std::vector<std::string> members = {});
  // Whether opening the local node succeeds, and whether changes succeed.
  void setAvailable(bool available);
  void setChangesFail(bool fail);

  std::vector<std::string> changes() const;
  std::vector<std::string> members(const std::string& group) const;

  std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> openNode(
      std::string_view path) override;

 private:
  class Node;
  struct State {
    mutable std::mutex mutex;
    std::vector<DirectoryRecord> users;
    std::vector<DirectoryRecord> groups;
    std::vector<std::string> changes;
    bool available = true;
    bool changesFail = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform
