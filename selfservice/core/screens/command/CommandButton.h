#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "selfservice/core/screens/command/Completion.h"
#include "selfservice/core/screens/command/ProgressDialog.h"
#include "selfservice/core/text/StyledText.h"

namespace wrenfield {

// A privileged, possibly slow command behind a push button: a press asks for the right
// (`AuthorizedPress`), and once it is granted the modal progress dialog opens and the action
// runs; its output stays in the dialog until "Close". "Cancel" while it runs closes the dialog at
// once and the action runs on to its end unheard: every run carries a generation, and an answer
// of an older generation (a cancelled run, a late grant) changes nothing. `onCompletion` is
// called once each time the dialog goes away; a refused authorization opens nothing and calls
// nothing. Lives on the main executor; answers that arrive after the model is gone are dropped.
class CommandButton : public std::enable_shared_from_this<CommandButton> {
 public:
  enum class State {
    idle,         // the push button
    authorizing,  // the right is being asked for; the button is disabled
    running,      // the dialog with the indeterminate bar
    finished,     // the dialog with the output
  };

  // Runs the command and answers with its output; never fails: a failure is output.
  using Action = std::function<void(Completion<StyledText> output)>;

  struct Description {
    std::string title;          // the button's label
    std::string progressTitle;  // the dialog's title
    Action action;
    std::function<void()> onCompletion;  // may be empty
  };

  static std::shared_ptr<CommandButton> create(Description description, AuthorizedPress authorize);
  CommandButton(const CommandButton&) = delete;
  CommandButton& operator=(const CommandButton&) = delete;

  // The shell redraws from the accessors below after each call of `changed`.
  void setOnChange(std::function<void()> changed);

  void press();
  // The dialog's "Cancel" and "Close".
  void cancel();

  State state() const { return state_; }
  const std::string& title() const { return description_.title; }
  bool buttonEnabled() const { return state_ == State::idle; }
  bool dialogShown() const { return state_ == State::running || state_ == State::finished; }
  const std::optional<StyledText>& output() const { return output_; }
  ProgressDialogLook dialog() const;

 private:
  CommandButton(Description description, AuthorizedPress authorize);
  void authorized(std::uint64_t generation, bool granted);
  void finished(std::uint64_t generation, StyledText output);
  void changed() const;

  Description description_;
  AuthorizedPress authorize_;
  std::function<void()> onChange_;
  State state_ = State::idle;
  std::optional<StyledText> output_;
  std::uint64_t generation_ = 0;
};

}  // namespace wrenfield
