/*
 * Settles whether a caller may ask for rights, matching its uid against the directory record of
 * the named user.
 */
#include "enforcement/execution/jit/QELJITCallerCheck.h"

namespace qel {

bool callerMayRequestJITAccess(uid_t callerUid, pid_t callerPid, const std::string& user,
                               std::int32_t pid, platform::DirectoryNode* node) {
  if (callerUid == 0) return true;
  if (pid != callerPid || !node) return false;
  auto record = platform::findRecord(*node, platform::kRecordTypeUsers, user);
  if (!record) return false;
  // Exactly one UniqueID value must be present; a record with two is refused.
  auto uid = record->attributes.find(platform::kAttributeUniqueID);
  return uid != record->attributes.end() && uid->second.size() == 1 &&
         uid->second.front() == std::to_string(callerUid);
}

}  // namespace qel
