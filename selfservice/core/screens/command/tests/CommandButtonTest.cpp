/*
 * Drives the button through its states with authorizations and actions that answer on demand.
 * `Scripted` stores each callback the button hands out, so a test can answer in order, late, twice
 * or after the button is gone. The cases cover the dialog's look, the transitions with their
 * completion count, and the answers that must be dropped. The last test does without `Scripted`
 * and lets both answers arrive inside `press`.
 */
#include <gtest/gtest.h>

#include <vector>

#include "selfservice/core/screens/command/CommandButton.h"

namespace wrenfield {
namespace {

using State = CommandButton::State;

// A button whose authorization and action answer when the test says so.
struct Scripted {
  // Callbacks are kept after they are called, oldest first, so index 0 still reaches the first
  // press once a second one has been made.
  std::vector<Completion<bool>> grants;
  std::vector<Completion<StyledText>> runs;
  int completions = 0;
  int changes = 0;
  std::shared_ptr<CommandButton> button;

  Scripted() {
    // The lambdas capture `this`, so a `Scripted` has to stay where it was built; a copy or a
    // moved one would still count into the old object.
    button = CommandButton::create(
        {.title = "Register",
         .progressTitle = "Registering...",
         .action = [this](Completion<StyledText> done) { runs.push_back(std::move(done)); },
         .onCompletion = [this] { ++completions; }},
        [this](Completion<bool> granted) { grants.push_back(std::move(granted)); });
    button->setOnChange([this] { ++changes; });
  }
  // Answers the latest request, so a press must have come before it; `finish` likewise needs a
  // granted press, since only that adds to `runs`.
  void grant(bool granted = true) { grants.back()(granted); }
  void finish(StyledText output) { runs.back()(std::move(output)); }
};

TEST(CommandButtonTest, APressRunsTheActionOnlyOnceAuthorized) {
  Scripted s;
  EXPECT_TRUE(s.button->buttonEnabled());
  s.button->press();
  EXPECT_EQ(s.button->state(), State::authorizing);
  EXPECT_FALSE(s.button->buttonEnabled());
  // The action must not be touched while the right is still being asked for.
  EXPECT_TRUE(s.runs.empty());
  s.button->press();  // disabled: nothing more is asked
  EXPECT_EQ(s.grants.size(), 1u);

  s.grant();
  EXPECT_EQ(s.button->state(), State::running);
  ASSERT_EQ(s.runs.size(), 1u);
  auto look = s.button->dialog();
  EXPECT_EQ(look.title, "Registering...");
  EXPECT_EQ(look.titleRole, ColorRole::primary);
  EXPECT_TRUE(look.indeterminate);
  EXPECT_EQ(look.barOpacity, 1.0);
  EXPECT_TRUE(look.cancelEnabled);
  EXPECT_FALSE(look.details);

  // A failure comes as ordinary output, here in red, and leads to the same finished look as a
  // success; only `details` carries the colour.
  s.finish(StyledText("Registration not initiated.", ColorRole::red));
  EXPECT_EQ(s.button->state(), State::finished);
  look = s.button->dialog();
  EXPECT_EQ(look.titleRole, ColorRole::gray);
  EXPECT_FALSE(look.indeterminate);
  EXPECT_EQ(look.barOpacity, 0.5);
  EXPECT_FALSE(look.cancelEnabled);
  ASSERT_TRUE(look.details);
  EXPECT_EQ(*look.details, StyledText("Registration not initiated.", ColorRole::red));

  s.button->cancel();  // "Close"
  EXPECT_EQ(s.button->state(), State::idle);
  EXPECT_FALSE(s.button->output());
  EXPECT_EQ(s.completions, 1);
  EXPECT_GT(s.changes, 0);
}

// Plays each case on a fresh button and checks state and completions after every step, so a wrong
// transition in the middle cannot be hidden by a right ending.
TEST(CommandButtonTest, TransitionsFollowEachAnswer) {
  struct Step {
    enum { press, grant, refuse, finish, cancel } what;
    State after;
    // The running total since the case began, not the calls made by this step.
    int completions;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"refused", {{Step::press, State::authorizing, 0}, {Step::refuse, State::idle, 0}}},
      {"closed after the output",
       {{Step::press, State::authorizing, 0},
        {Step::grant, State::running, 0},
        {Step::finish, State::finished, 0},
        {Step::cancel, State::idle, 1}}},
      {"cancelled while running, the late output dropped",
       {{Step::press, State::authorizing, 0},
        {Step::grant, State::running, 0},
        {Step::cancel, State::idle, 1},
        {Step::finish, State::idle, 1}}},
      {"cancel outside the dialog does nothing",
       {{Step::cancel, State::idle, 0},
        {Step::press, State::authorizing, 0},
        {Step::cancel, State::authorizing, 0},
        {Step::refuse, State::idle, 0}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    Scripted s;
    for (const auto& step : steps) {
      switch (step.what) {
        case Step::press:
          s.button->press();
          break;
        case Step::grant:
          s.grant(true);
          break;
        case Step::refuse:
          s.grant(false);
          break;
        case Step::finish:
          // In the cancelled case this answer carries generation 1, while the cancel has raised
          // the button's to 2, so state and count stay as they were.
          s.finish(StyledText("done"));
          break;
        case Step::cancel:
          s.button->cancel();
          break;
      }
      EXPECT_EQ(s.button->state(), step.after);
      EXPECT_EQ(s.completions, step.completions);
    }
    // An output exists in the finished state alone; a cancel has to clear it and a refusal must
    // not leave one.
    EXPECT_EQ(s.button->output().has_value(), s.button->state() == State::finished);
  }
}

// The first press has generation 1, the cancel makes it 2 and the second press 3. The first run
// then answers with 1 while the state is `running`, so it is the generation check that keeps its
// text out of the second dialog.
TEST(CommandButtonTest, ALateOutputNeverReachesALaterRun) {
  Scripted s;
  s.button->press();
  s.grant();
  s.button->cancel();
  s.button->press();
  s.grant();
  ASSERT_EQ(s.runs.size(), 2u);
  // The first run answers while the second is under way: the dialog still runs, empty.
  s.runs[0](StyledText("first", ColorRole::red));
  EXPECT_EQ(s.button->state(), State::running);
  EXPECT_FALSE(s.button->output());
  s.runs[1](StyledText("second"));
  EXPECT_EQ(s.button->output()->plainText(), "second");
  // A grant of an earlier press, answered late, starts nothing.
  s.grants[0](true);
  // That grant carries generation 1 against 3, and the state is `finished` by now, so either check
  // turns it away.
  EXPECT_EQ(s.runs.size(), 2u);
}

TEST(CommandButtonTest, EmptyOutputReadsAsSuccessAndAnswersAfterTheModelAreDropped) {
  Scripted s;
  s.button->press();
  s.grant();
  s.finish(StyledText());
  EXPECT_EQ(*s.button->output(), StyledText("Command completed successfully."));
  s.finish(StyledText(""));  // a second answer of the same run changes nothing
  // The generation still matches here; the state, already `finished`, is what rejects the second
  // answer.
  EXPECT_EQ(s.button->output()->plainText(), "Command completed successfully.");

  s.button->cancel();
  s.button->press();
  s.grant();
  // Drops the only strong reference. The stored callbacks hold weak ones, so the lock fails and
  // the answer ends there.
  s.button.reset();
  s.finish(StyledText("late"));  // the button is gone: dropped, no crash
  SUCCEED();
}

// Both answers come before `press` returns, so the whole path runs nested inside it. This holds
// only while each state is set before the callback that depends on it is handed out.
TEST(CommandButtonTest, AnActionThatAnswersAtOnceFinishesThePress) {
  auto button = CommandButton::create(
      {.title = "Send Events",
       .progressTitle = "Initiating sending of events...",
       .action =
           [](Completion<StyledText> done) { done(StyledText("Sending events initiated.")); }},
      [](Completion<bool> granted) { granted(true); });
  button->press();
  EXPECT_EQ(button->state(), State::finished);
  EXPECT_EQ(button->output()->plainText(), "Sending events initiated.");
  button->cancel();  // no completion given: nothing to call
  EXPECT_EQ(button->state(), State::idle);
}

}  // namespace
}  // namespace wrenfield
