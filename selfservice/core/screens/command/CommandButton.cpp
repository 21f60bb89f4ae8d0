/*
 * Carries a press through authorization, the run and its output, each step started by the answer
 * to the one before. The callbacks hold the button weakly and carry their press's generation, so
 * `authorized` and `finished` check generation and state before touching anything. Each transition
 * sets its fields before calling `changed`, so a listener reading the accessors sees the new
 * state.
 */
#include "selfservice/core/screens/command/CommandButton.h"

namespace wrenfield {

std::shared_ptr<CommandButton> CommandButton::create(Description description,
                                                     AuthorizedPress authorize) {
  return std::shared_ptr<CommandButton>(
      new CommandButton(std::move(description), std::move(authorize)));
}

CommandButton::CommandButton(Description description, AuthorizedPress authorize)
    : description_(std::move(description)), authorize_(std::move(authorize)) {}

void CommandButton::setOnChange(std::function<void()> changed) { onChange_ = std::move(changed); }

void CommandButton::changed() const {
  if (onChange_) onChange_();
}

void CommandButton::press() {
  if (state_ != State::idle) return;
  // Set before `authorize_` is called, because it may answer within that very call and
  // `authorized` turns away an answer in any other state.
  state_ = State::authorizing;
  const auto generation = ++generation_;
  changed();
  authorize_([weak = weak_from_this(), generation](bool granted) {
    if (const auto self = weak.lock()) self->authorized(generation, granted);
  });
}

void CommandButton::authorized(std::uint64_t generation, bool granted) {
  if (generation != generation_ || state_ != State::authorizing) return;
  if (!granted) {
    state_ = State::idle;
    changed();
    return;
  }
  state_ = State::running;
  output_.reset();
  changed();
  description_.action([weak = weak_from_this(), generation](StyledText output) {
    if (const auto self = weak.lock()) self->finished(generation, std::move(output));
  });
}

void CommandButton::finished(std::uint64_t generation, StyledText output) {
  // A run whose dialog was cancelled is heard no more.
  if (generation != generation_ || state_ != State::running) return;
  state_ = State::finished;
  output_ = shownOutput(std::move(output));
  changed();
}

void CommandButton::cancel() {
  if (!dialogShown()) return;
  // Makes the pending answer of a running command stale. The state alone would not do: after
  // another press it could be `running` again when the old output arrives.
  ++generation_;
  state_ = State::idle;
  output_.reset();
  changed();
  if (description_.onCompletion) description_.onCompletion();
}

ProgressDialogLook CommandButton::dialog() const {
  return ProgressDialogLook::of(description_.progressTitle, output_);
}

}  // namespace wrenfield
