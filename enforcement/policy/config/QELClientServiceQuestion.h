#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/xpc/XpcInterface.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace qel {

// One question to the core daemon's client service whose answer is a text (a bearer token, a
// request code, an expected response code), asked over a connection of its own that is closed
// afterwards. The caller waits at most the time-out; an answer that comes later is dropped.
class QELClientServiceQuestion {
 public:
  using TextReply = platform::XpcReply<std::optional<std::string>>;
  using Ask = std::function<void(const platform::XpcRemoteProxy&, TextReply)>;

  struct Answer {
    // Nothing when the service had none, could not be reached or did not answer in time.
    std::optional<std::string> text;
    bool timedOut = false;
  };

  static Answer ask(const Ask& question, std::chrono::milliseconds timeout);
};

}  // namespace qel
