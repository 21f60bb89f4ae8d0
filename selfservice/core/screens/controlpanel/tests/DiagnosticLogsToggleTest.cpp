/*
 * Drives the diagnostic logging switch through stored callbacks, so a test can look at it between
 * a request and its answer. The scripted helper keeps what the switch asks of the daemon and the
 * authorizer; a test then answers a load, moves the switch, and answers the authorization and the
 * apply in that order. After each step the tests read the state, the position, the alert and the
 * number of requests made. The last test checks the text made from the reply to "Send Events".
 */
#include <gtest/gtest.h>

#include "selfservice/core/screens/controlpanel/DiagnosticLogsToggle.h"
#include "testing/support/TestRoot.h"

namespace wrenfield {
namespace {

using State = DiagnosticLogsToggle::State;
using Kind = AuthorizationAnswer::Kind;

// A switch whose daemon and authorizer answer when the test says so.
struct Scripted {
  // Requests wait in these three lists until a test calls them. back() is the newest, the size
  // tells how often the switch asked, and an answered entry stays, so it can be called again.
  std::vector<Completion<std::expected<bool, std::string>>> loads;
  std::vector<std::pair<bool, Completion<Reply>>> applies;
  std::vector<Completion<AuthorizationAnswer>> authorizations;
  int beeps = 0;
  std::shared_ptr<DiagnosticLogsToggle> toggle;

  Scripted() {
    // The lambdas hold this, so the helper must stay at one address while the toggle can still
    // call them.
    toggle = DiagnosticLogsToggle::create(
        {.load = [this](auto done) { loads.push_back(std::move(done)); },
         .apply = [this](bool on, auto done) { applies.emplace_back(on, std::move(done)); },
         .authorize = [this](auto done) { authorizations.push_back(std::move(done)); },
         .beep = [this] { ++beeps; }});
  }
  void loadAs(bool on) {
    // shown() has to come first: it makes the request that back() answers.
    toggle->shown();
    loads.back()(on);
  }
};

TEST(DiagnosticLogsToggleTest, TheLoadSetsThePositionWithoutAsking) {
  // The switch starts off, so the false round alone could not show that the position comes from
  // the reply.
  for (const bool on : {true, false}) {
    Scripted s;
    EXPECT_EQ(s.toggle->state(), State::loading);
    EXPECT_FALSE(s.toggle->enabled());
    s.loadAs(on);
    EXPECT_EQ(s.toggle->state(), State::ready);
    EXPECT_EQ(s.toggle->isOn(), on);
    EXPECT_TRUE(s.toggle->enabled());
    EXPECT_TRUE(s.authorizations.empty());
  }
}

TEST(DiagnosticLogsToggleTest, AFailedLoadLeavesTheSwitchOffDisabledAndLogged) {
  testing_support::LogCapture capture;
  Scripted s;
  s.toggle->shown();
  s.loads.back()(std::unexpected("the connection was invalidated"));
  EXPECT_EQ(s.toggle->state(), State::unavailable);
  EXPECT_FALSE(s.toggle->isOn());
  EXPECT_FALSE(s.toggle->enabled());
  // Only the ready state accepts a move, so after the failed load no authorization may be
  // requested.
  s.toggle->userMoved(true);
  EXPECT_TRUE(s.authorizations.empty());
  EXPECT_TRUE(
      capture->contains("Unexpected error occurred on getting the log persistence state: "
                        "the connection was invalidated"));
  // Shown again, a load that succeeds makes it usable.
  s.loadAs(true);
  EXPECT_TRUE(s.toggle->enabled());
}

TEST(DiagnosticLogsToggleTest, AMoveEndsWhereEachAnswerSays) {
  struct Case {
    const char* name;
    AuthorizationAnswer authorization;
    // There are two levels of absence here: an empty outer optional means the daemon is not
    // reached, while a Reply holding nullopt is a call that failed.
    std::optional<Reply> applied;  // not asked when absent
    // Each case moves from off to on, so true means the new position stayed and false means the
    // previous one came back.
    bool endsOn;
    int beeps;
    std::optional<std::string> alert;
  };
  const std::vector<Case> cases = {
      {"granted and applied", {Kind::granted}, Reply(true), true, 0, std::nullopt},
      {"granted, the daemon refuses", {Kind::granted}, Reply(false), false, 0, std::nullopt},
      {"granted, the call fails", {Kind::granted}, Reply(std::nullopt), false, 0, std::nullopt},
      {"cancelled",
       {Kind::refused, "Authorization failed: cancelled"},
       std::nullopt,
       false,
       1,
       "Authorization failed: cancelled"},
      {"an unexpected error", {Kind::failed, "boom"}, std::nullopt, false, 0, std::nullopt},
      {"false from the authorizer", {Kind::declined}, std::nullopt, false, 0, std::nullopt},
  };
  for (const auto& [name, authorization, applied, endsOn, beeps, alert] : cases) {
    SCOPED_TRACE(name);
    Scripted s;
    s.loadAs(false);
    s.toggle->userMoved(true);
    EXPECT_EQ(s.toggle->state(), State::authorizing);
    EXPECT_TRUE(s.toggle->isOn());  // the requested position, disabled
    EXPECT_FALSE(s.toggle->enabled());
    s.toggle->userMoved(false);  // disabled: ignored
    ASSERT_EQ(s.authorizations.size(), 1u);
    s.authorizations.back()(authorization);
    if (applied) {
      EXPECT_EQ(s.toggle->state(), State::applying);
      ASSERT_EQ(s.applies.size(), 1u);
      EXPECT_TRUE(s.applies.back().first);
      // Unwraps the outer optional only, so Reply(std::nullopt) still arrives as a failed call.
      s.applies.back().second(*applied);
    } else {
      EXPECT_TRUE(s.applies.empty());
    }
    EXPECT_EQ(s.toggle->state(), State::ready);
    EXPECT_EQ(s.toggle->isOn(), endsOn);
    EXPECT_EQ(s.beeps, beeps);
    EXPECT_EQ(s.toggle->alert(), alert);
    s.toggle->dismissAlert();
    EXPECT_FALSE(s.toggle->alert());
  }
}

TEST(DiagnosticLogsToggleTest, AnUnexpectedAuthorizationErrorIsLogged) {
  testing_support::LogCapture capture;
  Scripted s;
  // Starts on and moves to off, the reverse of the table above, so putting the previous position
  // back must end at true.
  s.loadAs(true);
  s.toggle->userMoved(false);
  s.authorizations.back()({Kind::failed, "the prompt broke"});
  EXPECT_TRUE(s.toggle->isOn());
  EXPECT_TRUE(capture->contains(
      "Unexpected authorization error occurred on pressing the secured toggle: the prompt broke"));
  EXPECT_EQ(capture->lines().back().category, "authorization");
  EXPECT_EQ(capture->lines().back().subsystem, "com.velmora.zv.Wrenfield");
}

TEST(DiagnosticLogsToggleTest, LateAnswersAreDropped) {
  Scripted s;
  s.toggle->shown();
  s.toggle->hidden();
  // Answers true, since the position is false by default and a load wrongly accepted would show.
  s.loads.back()(true);  // the load of a switch no longer shown
  EXPECT_EQ(s.toggle->state(), State::loading);
  EXPECT_FALSE(s.toggle->isOn());

  s.loadAs(false);
  s.toggle->userMoved(true);
  s.authorizations.back()({Kind::granted});
  s.toggle->shown();   // a change in flight: no new load
  s.toggle->hidden();  // and hiding does not drop the change
  // One load from the hidden switch and one from loadAs; the shown() during the change added none.
  EXPECT_EQ(s.loads.size(), 2u);
  s.applies.back().second(true);
  EXPECT_TRUE(s.toggle->isOn());
  EXPECT_TRUE(s.toggle->enabled());
  // The change has already settled, so this grant must not start a second apply.
  s.authorizations.back()({Kind::granted});  // a second answer to the same request
  EXPECT_EQ(s.applies.size(), 1u);

  s.toggle->userMoved(false);
  auto answer = std::move(s.authorizations.back());
  // Drops the test's only owning pointer. If the stored completion kept the switch alive, the
  // grant would add a second apply to the one made earlier.
  s.toggle.reset();
  answer({Kind::granted});  // the switch is gone: no crash, nothing applied
  EXPECT_EQ(s.applies.size(), 1u);
}

TEST(DiagnosticLogsToggleTest, SendEventsSaysWhetherSendingStarted) {
  EXPECT_EQ(sendEventsOutcome(true), StyledText("Sending events initiated."));
  EXPECT_EQ(sendEventsOutcome(false), StyledText("Unable to send events.", ColorRole::red));
  EXPECT_EQ(sendEventsOutcome(std::nullopt), StyledText("Unable to send events.", ColorRole::red));
}

}  // namespace
}  // namespace wrenfield
