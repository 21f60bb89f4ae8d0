#pragma once

#include <functional>
#include <optional>

namespace wrenfield {

// How a screen's slow step hands back its answer: the callee calls it once, on the main
// executor. Every screen model lives on that executor, so nothing here takes a lock.
template <typename T>
using Completion = std::function<void(T)>;

// A daemon call's Boolean reply, or nothing when the call failed (daemon unreachable, connection
// lost before the reply). The screens never show why a call failed.
using Reply = std::optional<bool>;

// Asks for the agent's right as the secured button does: the one who asks reports a refusal
// itself (beep and alert, or a log line) and answers only whether the right was granted.
using AuthorizedPress = std::function<void(Completion<bool> granted)>;

}  // namespace wrenfield
