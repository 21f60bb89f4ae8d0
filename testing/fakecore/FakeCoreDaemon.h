#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/server/records/ClientItemSummary.h"
#include "platform/xpc/XpcListener.h"

namespace testing_support {

// A stand-in for the core daemon on its real socket in the test's root, served from the test's
// own process: it answers from a script, each reply after the script's delay, and records every
// call (with the connection it came on and any token presented there), so tests see what a
// client sent, how many calls were in flight at once and in what order. stop() takes it away
// (the socket goes) and start() brings it back.
class FakeCoreDaemon {
 public:
  struct Script {
    // Before every reply.
    std::chrono::milliseconds delay{0};
    // When set, replies are also sent, all at once, as soon as this many calls are in flight:
    // calls that come together meet however slowly the machine sends them.
    std::size_t answerOnceInFlight = 0;
    std::int64_t applicablePolicyCount = 0;
    // By type GUID text, then subtype GUID text ("" for none).
    std::map<std::string, std::map<std::string, std::vector<zv::ClientItemSummary>>> summaries;
    // The administrator authorizeRight accepts; anyone else, or another password, is refused.
    std::string administrator = "admin";
    std::string password = "secret";
    std::int64_t tokenLifetime = 300;
    // Whether the privileged operations need a token presented on their connection, as the real
    // daemon asks of every caller but root.
    bool grantRequired = true;
    bool operationResult = true;     // what the privileged operations answer
    bool diagnosticLogging = false;  // what isDiagnosticLoggingEnabled answers
  };

  struct Call {
    std::string method;
    std::uint64_t connection = 0;               // numbered from 1 in order of arrival
    std::optional<std::string> presentedToken;  // the token this connection presented
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::steady_clock::time_point> answered;
    bool refused = false;                // refused for want of a grant
    std::vector<std::string> arguments;  // the text arguments, the password left out
  };

  FakeCoreDaemon();
  explicit FakeCoreDaemon(Script script);
  ~FakeCoreDaemon();
  FakeCoreDaemon(const FakeCoreDaemon&) = delete;
  FakeCoreDaemon& operator=(const FakeCoreDaemon&) = delete;

  // Serves on the core daemon's socket; false when it cannot listen.
  bool start();
  // Stops serving: the socket goes, and the connections it let in end.
  void stop();

  void setScript(Script script);
  Script script() const;

  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& method) const;
  void clearCalls();
  std::size_t inFlight() const;
  std::size_t maxInFlight() const;
  // The tokens authorizeRight has given, in order.
  std::vector<std::string> issuedTokens() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<platform::XpcListener> listener_;
};

}  // namespace testing_support
