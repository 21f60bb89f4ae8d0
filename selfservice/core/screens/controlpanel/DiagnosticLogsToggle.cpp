/*
 * Runs a switch whose position is loaded when it is shown and changed only after authorization and
 * a successful `apply`. A move shows at once, and the position before it travels through the
 * callbacks so that any failure can put it back. Answers hold the model weakly and must match both
 * the current generation and the expected state. The ways that end with a known position go
 * through `settle`, which makes the switch movable again.
 */
#include "selfservice/core/screens/controlpanel/DiagnosticLogsToggle.h"

#include "base/config/names/Constants.h"
#include "platform/log/Logger.h"

namespace wrenfield {

namespace {

platform::Logger logger(std::string_view category) {
  return platform::Logger(std::string(zv::Constants::ZVWrenfield::bundleID), std::string(category));
}

}  // namespace

std::shared_ptr<DiagnosticLogsToggle> DiagnosticLogsToggle::create(Dependencies dependencies) {
  return std::shared_ptr<DiagnosticLogsToggle>(new DiagnosticLogsToggle(std::move(dependencies)));
}

DiagnosticLogsToggle::DiagnosticLogsToggle(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

void DiagnosticLogsToggle::setOnChange(std::function<void()> changed) {
  onChange_ = std::move(changed);
}

void DiagnosticLogsToggle::changed() const {
  if (onChange_) onChange_();
}

void DiagnosticLogsToggle::shown() {
  // A change in flight settles the switch itself.
  if (state_ == State::authorizing || state_ == State::applying) return;
  // Also reached from `ready`, `unavailable` or an earlier load, so each showing asks afresh; the
  // new generation silences a load still pending.
  state_ = State::loading;
  const auto generation = ++generation_;
  changed();
  dependencies_.load([weak = weak_from_this(), generation](std::expected<bool, std::string> reply) {
    if (const auto self = weak.lock()) self->loaded(generation, std::move(reply));
  });
}

void DiagnosticLogsToggle::hidden() {
  // Drops the answer of a pending load only. The state stays `loading` until the next `shown` asks
  // again, and a change in flight keeps its generation and can still settle.
  if (state_ == State::loading) ++generation_;
}

void DiagnosticLogsToggle::loaded(std::uint64_t generation,
                                  std::expected<bool, std::string> reply) {
  if (generation != generation_ || state_ != State::loading) return;
  if (!reply) {
    logger("diagnosticlogstoggle")
        .error("Unexpected error occurred on getting the log persistence state: {}", reply.error());
    // No position is known, so `userMoved`, which needs `ready`, ignores the switch until a later
    // `shown` loads one.
    state_ = State::unavailable;
    changed();
    return;
  }
  settle(*reply);
}

void DiagnosticLogsToggle::userMoved(bool enabled) {
  // A move to the position already held asks for no right, and a second move while one is in
  // flight is ignored.
  if (state_ != State::ready || enabled == isOn_) return;
  const bool previous = isOn_;
  isOn_ = enabled;
  state_ = State::authorizing;
  const auto generation = ++generation_;
  changed();
  dependencies_.authorize([weak = weak_from_this(), generation, previous](AuthorizationAnswer a) {
    if (const auto self = weak.lock()) self->authorized(generation, previous, std::move(a));
  });
}

void DiagnosticLogsToggle::authorized(std::uint64_t generation, bool previous,
                                      AuthorizationAnswer answer) {
  if (generation != generation_ || state_ != State::authorizing) return;
  switch (answer.kind) {
    case AuthorizationAnswer::Kind::granted:
      state_ = State::applying;
      changed();
      // `isOn_` still holds the position the user chose, since `userMoved` accepts nothing until
      // the state is `ready` again.
      dependencies_.apply(isOn_, [weak = weak_from_this(), generation, previous](Reply reply) {
        if (const auto self = weak.lock()) self->applied(generation, previous, reply);
      });
      return;
    case AuthorizationAnswer::Kind::refused:
      if (dependencies_.beep) dependencies_.beep();
      // Stored before `settle` below, so its single `changed` announces the alert together with
      // the switch moving back.
      alert_ = std::move(answer.description);
      break;
    case AuthorizationAnswer::Kind::failed:
      // A failure is only logged: unlike a refusal it neither beeps nor sets an alert.
      logger("authorization")
          .error("Unexpected authorization error occurred on pressing the secured toggle: {}",
                 answer.description);
      break;
    case AuthorizationAnswer::Kind::declined:
      break;
  }
  // Refused, failed and declined all end here: a switch that was off and moved on goes back to
  // off.
  settle(previous);
}

void DiagnosticLogsToggle::applied(std::uint64_t generation, bool previous, Reply reply) {
  if (generation != generation_ || state_ != State::applying) return;
  // Only a reply of true keeps the new position; false and a call that got no reply both restore
  // the previous one.
  settle(reply.value_or(false) ? isOn_ : previous);
}

void DiagnosticLogsToggle::settle(bool position) {
  isOn_ = position;
  state_ = State::ready;
  changed();
}

void DiagnosticLogsToggle::dismissAlert() {
  // Without an alert there is nothing to redraw, so a repeated dismissal does not call `changed`.
  if (!alert_) return;
  alert_.reset();
  changed();
}

// A failed call and a reply of false read alike, in red, so the text does not tell which one it
// was.
StyledText sendEventsOutcome(Reply reply) {
  if (reply.value_or(false)) return StyledText("Sending events initiated.");
  return StyledText("Unable to send events.", ColorRole::red);
}

}  // namespace wrenfield
