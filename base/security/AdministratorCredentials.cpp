/*
 * Opens the local node, finds the user's record and the administrators group's record in it and
 * asks whether the one is a member of the other; a node that does not open or a record that is not
 * found gives false.
 */
#include "base/security/AdministratorCredentials.h"

#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/Directory.h"

namespace zv {

bool isAdministratorAccount(const std::string& user) {
  auto node = platform::directoryService().openNodeOfType(platform::DirectoryNodeType::localNodes);
  if (!node) return false;
  const auto account = platform::findRecord(**node, platform::kRecordTypeUsers, user);
  const auto group = platform::findRecord(**node, platform::kRecordTypeGroups,
                                          platform::AdministratorsGroup::kRecordName);
  return account && group && platform::isMember(*account, *group);
}

}  // namespace zv
