/*
 * Keeps users and groups in memory and serves them through nodes that share one state with the
 * directory. What a test adds is therefore visible through nodes opened earlier, and a change made
 * through a node shows up in members and changes. Nodes hold the state by shared pointer, so they
 * may outlive the directory. The state's mutex is held for each access.
 */
#include "platform/directory/RecordingDirectory.h"

#include <algorithm>

namespace platform {

class RecordingDirectory::Node : public DirectoryNode {
 public:
  Node(std::string path, std::shared_ptr<State> state)
      : path_(std::move(path)), state_(std::move(state)) {}

  const std::string& path() const override { return path_; }

  std::expected<std::vector<DirectoryRecord>, DirectoryError> records(
      std::string_view recordType) override {
    std::lock_guard lock(state_->mutex);
    // The list is copied under the lock, so later changes do not reach one already handed out.
    if (recordType == kRecordTypeUsers) return state_->users;
    if (recordType == kRecordTypeGroups) return state_->groups;
    return std::unexpected(DirectoryError{2, "Unsupported record type."});
  }

  std::expected<std::vector<std::string>, DirectoryError> searchPath() override {
    return std::vector<std::string>{std::string(kLocalDefaultNode)};
  }

  std::expected<void, DirectoryError> addMember(const DirectoryRecord& user,
                                                const DirectoryRecord& group) override {
    return change("add", user, group);
  }

  std::expected<void, DirectoryError> removeMember(const DirectoryRecord& user,
                                                   const DirectoryRecord& group) override {
    return change("remove", user, group);
  }

 private:
  std::expected<void, DirectoryError> change(const std::string& kind, const DirectoryRecord& user,
                                             const DirectoryRecord& group) {
    std::lock_guard lock(state_->mutex);
    // Recorded before anything can fail, so the log lists attempts, including refused ones and
    // those on an unknown group.
    state_->changes.push_back(kind + " " + user.name + " " + group.name);
    if (state_->changesFail) return std::unexpected(DirectoryError{-14167, "refused"});
    // The group passed in is the caller's copy; the change has to be made to the record held here.
    auto held = std::ranges::find(state_->groups, group.name, &DirectoryRecord::name);
    if (held == state_->groups.end())
      return std::unexpected(DirectoryError{kDirectoryRecordNotFound, "gone"});
    auto& members = held->attributes[std::string(kAttributeGroupMembership)];
    // Erasing first keeps a user from being listed twice: adding ada to "ada, bob" gives "bob,
    // ada". Removing someone who is not a member succeeds and changes nothing.
    std::erase(members, user.name);
    if (kind == "add") members.push_back(user.name);
    return {};
  }

  std::string path_;
  std::shared_ptr<State> state_;
};

RecordingDirectory::RecordingDirectory() : state_(std::make_shared<State>()) {}

// Ids are stored as text, the form in which lookups compare them. A second user of the same name
// is appended, and findRecord then returns the first.
void RecordingDirectory::addUser(const std::string& name, int uid, int primaryGroupId) {
  DirectoryRecord record{std::string(kRecordTypeUsers), name, {}};
  record.attributes.emplace(kAttributeRecordName, std::vector{name});
  record.attributes.emplace(kAttributeUniqueID, std::vector{std::to_string(uid)});
  record.attributes.emplace(kAttributePrimaryGroupID, std::vector{std::to_string(primaryGroupId)});
  std::lock_guard lock(state_->mutex);
  state_->users.push_back(std::move(record));
}

void RecordingDirectory::addGroup(const std::string& name, int groupId,
                                  std::vector<std::string> members) {
  DirectoryRecord record{std::string(kRecordTypeGroups), name, {}};
  record.attributes.emplace(kAttributeRecordName, std::vector{name});
  record.attributes.emplace(kAttributePrimaryGroupID, std::vector{std::to_string(groupId)});
  record.attributes.emplace(kAttributeGroupMembership, std::move(members));
  std::lock_guard lock(state_->mutex);
  // A replaced group loses its former members and moves to the end of the list.
  std::erase_if(state_->groups, [&](const auto& held) { return held.name == name; });
  state_->groups.push_back(std::move(record));
}

// Consulted only when a node is opened; nodes already open keep answering.
void RecordingDirectory::setAvailable(bool available) {
  std::lock_guard lock(state_->mutex);
  state_->available = available;
}

void RecordingDirectory::setChangesFail(bool fail) {
  std::lock_guard lock(state_->mutex);
  state_->changesFail = fail;
}

std::vector<std::string> RecordingDirectory::changes() const {
  std::lock_guard lock(state_->mutex);
  return state_->changes;
}

std::vector<std::string> RecordingDirectory::members(const std::string& group) const {
  std::lock_guard lock(state_->mutex);
  auto held = std::ranges::find(state_->groups, group, &DirectoryRecord::name);
  // An unknown group looks the same as one without members.
  if (held == state_->groups.end()) return {};
  auto found = held->attributes.find(kAttributeGroupMembership);
  return found == held->attributes.end() ? std::vector<std::string>{} : found->second;
}

std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> RecordingDirectory::openNode(
    std::string_view path) {
  std::lock_guard lock(state_->mutex);
  if (!state_->available) return std::unexpected(DirectoryError{2000, "Node unavailable."});
  // Whatever the path, the node serves the same accounts; the path is kept only for the node to
  // report.
  return std::make_shared<Node>(std::string(path), state_);
}

}  // namespace platform
