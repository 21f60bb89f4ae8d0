#pragma once

#include <cstdint>

namespace qel {

// What adding a user to a group, or removing one, came to.
enum class QELJITMembershipResult : std::int64_t {
  InvalidNode = 0,     // the local node is absent
  RecordNotFound = 1,  // the user record or the group record was not found
  Added = 2,
  Removed = 3,
  NotManaged = 4,    // an existing member the manager did not add, or a provisioned membership
  NotMember = 5,     // on removing, the user was not a member
  AddFailed = 6,     // the directory refused to add the member
  RemoveFailed = 7,  // the directory refused to remove the member
};

}  // namespace qel
