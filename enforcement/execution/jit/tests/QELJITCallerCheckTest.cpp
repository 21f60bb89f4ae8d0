/*
 * Checks who may ask for membership: root for anyone, another caller for its own account and its
 * own process, which takes a directory node to confirm.
 */
#include <gtest/gtest.h>

#include "enforcement/execution/jit/QELJITCallerCheck.h"
#include "platform/directory/RecordingDirectory.h"

using namespace qel;

TEST(QELJITCallerCheckTest, OnlyRootAsksForOthers) {
  platform::RecordingDirectory directory;
  directory.addUser("ada", 501, 20);
  directory.addUser("bob", 502, 20);
  auto node = directory.openNode(platform::kLocalDefaultNode).value();
  struct Case {
    const char* what;
    uid_t callerUid;
    pid_t callerPid;
    std::string user;
    std::int32_t pid;
    bool withNode;
    bool allowed;
  };
  // Each refused row changes one thing from the first: the user name, the pid or the node. The
  // last row shows that uid 0 is allowed with another user, another pid and no node at all.
  const std::vector<Case> cases = {
      {"own account and process", 501, 700, "ada", 700, true, true},
      {"another account", 501, 700, "bob", 700, true, false},
      {"another process", 501, 700, "ada", 1, true, false},
      {"unknown account", 501, 700, "eve", 700, true, false},
      {"option-like name", 501, 700, "-ada", 700, true, false},
      {"no directory", 501, 700, "ada", 700, false, false},
      {"root for anyone", 0, 1, "bob", 900, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(callerMayRequestJITAccess(c.callerUid, c.callerPid, c.user, c.pid,
                                        c.withNode ? node.get() : nullptr),
              c.allowed);
  }
}
