// Who may make which control call: root every call; another user's program only the user
// application's calls, and only while that user is the console user.
#include <gtest/gtest.h>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/control/QELControlCallerRule.h"
#include "platform/system/scripted/ScriptedConsoleUser.h"

namespace qel {
namespace {

// The two ids differ from each other and from root's 0. The refusal texts in the table below spell
// them out ("uid 4242", "uid 4343"), so changing a value here means changing those strings too.
constexpr uid_t kConsoleUid = 4242;
constexpr uid_t kOtherUid = 4343;

// The pid is the same for every caller, so a row's outcome can turn only on the user and the
// method. The refusal texts quote this 1234.
platform::PeerCredentials peer(uid_t uid) { return {.pid = 1234, .uid = uid, .gid = uid}; }

TEST(QELControlCallerRuleTest, OnlyRootAndTheConsoleUsersApplicationAreHeard) {
  // The rule and the test share this object, which is what lets the later setConsoleUser calls
  // change the answers of a rule that is already built.
  auto console = std::make_shared<platform::ScriptedConsoleUser>(
      platform::ConsoleUser{"ada", kConsoleUid, kConsoleUid});
  const QELControlCallerRule rule(console);
  const struct {
    const char* what;
    std::optional<platform::PeerCredentials> caller;
    const char* method;
    // Looked up as a part of the error's description, so a row may give the whole sentence or just
    // the piece that tells this refusal from the others.
    const char* refusal;  // none: allowed
  } cases[] = {
      {"root, a plug-in's call", peer(0), "evaluateRight:pid:reply:", nullptr},
      {"root, restart", peer(0), "restart", nullptr},
      {"root, the notifier endpoint", peer(0), "setCopyHelperNotificationListener:", nullptr},
      {"the console user's notifier endpoint", peer(kConsoleUid),
       "setCopyHelperNotificationListener:", nullptr},
      {"the console user's answer", peer(kConsoleUid),
       "executionResponseForWaitingProcess:", nullptr},
      {"the console user's admin rights", peer(kConsoleUid),
       "activateJITElevatedAccessForUser:pid:accessTime:withReply:", nullptr},
      {"another user's notifier endpoint", peer(kOtherUid), "setCopyHelperNotificationListener:",
       "the caller (pid 1234, uid 4343) is not the console user (now ada, uid 4242)"},
      {"another user's answer", peer(kOtherUid),
       "executionResponseForWaitingProcess:", "is not the console user"},
      {"another user's approval", peer(kOtherUid),
       "approveAdvancedMessageActionTarget:", "is not the console user"},
      {"the console user's plug-in endpoint", peer(kConsoleUid),
       "setAuthPluginNotificationListener:",
       "only root may make it, and the caller (pid 1234, uid 4242) is a user's program"},
      {"the console user's maintenance script", peer(kConsoleUid),
       "runTaskWithArguments:", "only root may make it"},
      {"the console user's restart", peer(kConsoleUid), "restart", "only root may make it"},
      {"the console user's sudo validation", peer(kConsoleUid),
       "validateSudoUser:forItemId:duration:", "only root may make it"},
      {"the console user's sudo question", peer(kConsoleUid),
       "evaluateSudoCommand:withReply:", "only root may make it"},
      {"the console user's managed right", peer(kConsoleUid),
       "evaluateRight:pid:reply:", "only root may make it"},
      {"the console user's group lookup", peer(kConsoleUid),
       "jitGroupMembershipForUser:reply:", "only root may make it"},
      {"an unknown caller", std::nullopt,
       "setCopyHelperNotificationListener:", "the caller is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = rule.check(c.caller, c.method);
    if (!c.refusal) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // read from an answer that allowed the call.
      EXPECT_TRUE(answer) << answer.error().description;
      continue;
    }
    // Has to end the test on failure: the lines below read error(), which an allowed call does not
    // have.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().domain, QELControlCallerRule::kDomain);
    EXPECT_EQ(answer.error().code, QELControlCallerRule::kRefused);
    EXPECT_NE(answer.error().description.find(c.refusal), std::string::npos)
        << answer.error().description;
  }

  // The console user is asked at each call: a change of user moves the right with it, and
  // nobody at the console leaves only root.
  console->setConsoleUser({"bob", kOtherUid, kOtherUid});
  EXPECT_TRUE(rule.check(peer(kOtherUid), "storeJustification:"));
  // This uid could make the application's calls in the table above; it loses them once the console
  // passes to the other user, although the rule object is the same.
  EXPECT_FALSE(rule.check(peer(kConsoleUid), "storeJustification:"));
  // An empty user stands for nobody at the console; the refusal then names loginwindow as the
  // current user.
  console->setConsoleUser({});
  const auto nobody = rule.check(peer(kOtherUid), "storeJustification:");
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().description.find("is not the console user (now loginwindow)"),
            std::string::npos)
      << nobody.error().description;
  EXPECT_TRUE(rule.check(peer(0), "storeJustification:"));
}

// Every operation the user application sends is one the control service has, under that name.
TEST(QELControlCallerRuleTest, TheUserApplicationsOperationsAreTheServicesOwn) {
  const auto interface = QELXPCControlInterface::controlInterface();
  // The exact count makes an operation added to or dropped from the list fail here, and keeps the
  // loop below from passing on an empty list.
  ASSERT_EQ(QELControlCallerRule::userApplicationOperations().size(), 15u);
  for (const auto method : QELControlCallerRule::userApplicationOperations())
    EXPECT_NE(interface.find(method), nullptr) << method;
}

}  // namespace
}  // namespace qel
