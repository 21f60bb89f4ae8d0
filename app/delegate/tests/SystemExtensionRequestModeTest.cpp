// The request mode against a scripted system and against the service manager layer.
#include <gtest/gtest.h>

#include <thread>

#include "app/delegate/SystemExtensionRequestMode.h"
#include "app/delegate/linux/ServiceManagerExtensionRequests.h"
#include "platform/launchd/NoServiceManagerLaunchctl.h"
#include "platform/launchd/RecordingLaunchctl.h"

namespace trelvan {
namespace {

using namespace std::chrono_literals;

// A system that answers each request as the test says, from a thread of its own.
class ScriptedRequests : public SystemExtensionRequests {
 public:
  // With finish, fail4 and never a request is handed out and its thread speaks to the delegate;
  // with noRequest there is no request at all, so nothing is ever called back.
  enum class Answer { finish, fail4, never, noRequest };
  explicit ScriptedRequests(Answer answer) : answer_(answer) {}

  std::unique_ptr<SystemExtensionRequest> request(SystemExtensionAction action,
                                                  const std::string& identifier) override {
    // Recorded before the answer is looked at, so an action that gets a null request is counted
    // too.
    actions.push_back(action);
    if (answer_ == Answer::noRequest) return nullptr;
    return std::make_unique<Request>(identifier, answer_);
  }
  // The answering threads never touch this list; it grows only in request(), one entry a call.
  std::vector<SystemExtensionAction> actions;

 private:
  class Request : public SystemExtensionRequest {
   public:
    Request(std::string identifier, Answer answer)
        : identifier_(std::move(identifier)), answer_(answer) {}
    const std::string& identifier() const override { return identifier_; }
    void submit(std::shared_ptr<SystemExtensionRequestDelegate> delegate) override {
      // The thread is detached and may outlive both the request and the ScriptedRequests, so it
      // captures copies and a share of the delegate, never this.
      std::thread([delegate, identifier = identifier_, answer = answer_] {
        // Sent before each outcome, so it must not end the wait: the finish case still has to give
        // 0 after it. For never it is the only call.
        delegate->requestNeedsUserApproval(identifier);
        if (answer == Answer::finish) delegate->requestDidFinish(identifier, 1);
        if (answer == Answer::fail4) delegate->requestDidFail(identifier, 4, "refused");
      }).detach();
    }

   private:
    std::string identifier_;
    Answer answer_;
  };
  Answer answer_;
};

// The 1 passed to requestDidFinish is not the exit status, which is 0 there, while the failure
// code 4 comes out unchanged. With never, no outcome arrives within the 200 ms, which gives 1, the
// same as having no request.
TEST(SystemExtensionRequestMode, EachOutcomeGivesItsExitStatus) {
  using Answer = ScriptedRequests::Answer;
  const struct {
    Answer answer;
    int status;
  } cases[] = {{Answer::finish, 0}, {Answer::fail4, 4}, {Answer::never, 1}, {Answer::noRequest, 1}};
  for (const auto& c : cases) {
    ScriptedRequests requests(c.answer);
    EXPECT_EQ(runSystemExtensionRequest(requests, SystemExtensionAction::deactivate, 200ms),
              c.status)
        << static_cast<int>(c.answer);
    // One entry exactly: the mode asks once, even when it gets no request or a failure.
    EXPECT_EQ(requests.actions, std::vector{SystemExtensionAction::deactivate});
  }
}

// The last row puts the unload flag first and still expects activate, so the order of the flags
// does not decide.
TEST(SystemExtensionRequestMode, TheFlagsAreFoundAnywhereAndLoadingWins) {
  using A = SystemExtensionAction;
  const struct {
    std::vector<std::string> arguments;
    std::optional<A> action;
  } cases[] = {
      {{"Trelvan"}, std::nullopt},
      {{"Trelvan", "-platform", "offscreen"}, std::nullopt},
      {{"Trelvan", "x", "--unload-system-extension"}, A::deactivate},
      {{"Trelvan", "--unload-system-extension", "--load-system-extension"}, A::activate},
  };
  for (const auto& c : cases) EXPECT_EQ(requestedSystemExtensionAction(c.arguments), c.action);
}

// The enforcement service's unit is started and stopped through the service manager layer; the
// layer's failure code comes through, and an identifier without a unit gets no request.
TEST(SystemExtensionRequestMode, TheServiceManagerStartsAndStopsTheEnforcementUnit) {
  // Shared with the requests object, so the test can read afterwards which unit changes it
  // recorded.
  auto recording = std::make_shared<platform::RecordingLaunchctl>(5s);
  ServiceManagerExtensionRequests requests(recording);
  EXPECT_EQ(runSystemExtensionRequest(requests, SystemExtensionAction::activate, 10s), 0);
  EXPECT_EQ(runSystemExtensionRequest(requests, SystemExtensionAction::deactivate, 10s), 0);
  // The whole list is compared, so an extra, missing or reordered unit change fails.
  EXPECT_EQ(recording->unitChanges(),
            (std::vector<std::string>{"enable qeld.service", "disable qeld.service"}));
  EXPECT_FALSE(requests.request(SystemExtensionAction::activate, "com.example.other"));

  ServiceManagerExtensionRequests none(std::make_shared<platform::NoServiceManagerLaunchctl>());
  EXPECT_EQ(runSystemExtensionRequest(none, SystemExtensionAction::activate, 10s),
            platform::LaunchctlAnswer::kFailed);
}

}  // namespace
}  // namespace trelvan
