#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "selfservice/core/screens/command/Completion.h"
#include "selfservice/core/text/StyledText.h"

namespace wrenfield {

// What asking for the right came to, for a control that reports the answer itself.
struct AuthorizationAnswer {
  enum class Kind {
    granted,
    declined,  // the authorizer answered false: treated as a failure, with no alert
    refused,   // a security error (cancelled, wrong credentials): beep and alert
    failed,    // any other error: a log line only
  };
  Kind kind = Kind::granted;
  std::string description;  // refused: the alert's title; failed: the error for the log line
};

// The secured switch for diagnostic logging. Its position comes from the core daemon; a move by
// the user asks for the right and applies the new position through the daemon; any failure puts
// the previous position back. The switch is disabled whenever the position is not known or a
// change is in flight. A load's answer that arrives after the switch was hidden is dropped (each
// load and change carries a generation); a change in flight runs to its end. A failed load and
// an unexpected authorization
// error are logged (categories "diagnosticlogstoggle" and "authorization"). Lives on the main
// executor.
class DiagnosticLogsToggle : public std::enable_shared_from_this<DiagnosticLogsToggle> {
 public:
  enum class State { loading, unavailable, ready, authorizing, applying };

  struct Dependencies {
    // isDiagnosticLoggingEnabledWith:; the error's description goes to the log.
    std::function<void(Completion<std::expected<bool, std::string>>)> load;
    // setDiagnosticLoggingTo:with:
    std::function<void(bool enabled, Completion<Reply>)> apply;
    std::function<void(Completion<AuthorizationAnswer>)> authorize;
    std::function<void()> beep;
  };

  static std::shared_ptr<DiagnosticLogsToggle> create(Dependencies dependencies);
  DiagnosticLogsToggle(const DiagnosticLogsToggle&) = delete;
  DiagnosticLogsToggle& operator=(const DiagnosticLogsToggle&) = delete;

  void setOnChange(std::function<void()> changed);

  // The switch appears (loads the position) or goes away (drops a load still awaited).
  void shown();
  void hidden();
  // The user moved the switch; ignored while it is disabled.
  void userMoved(bool enabled);
  void dismissAlert();

  State state() const { return state_; }
  bool isOn() const { return isOn_; }
  bool enabled() const { return state_ == State::ready; }
  // The title of the alert to show, while one is shown.
  const std::optional<std::string>& alert() const { return alert_; }

 private:
  explicit DiagnosticLogsToggle(Dependencies dependencies);
  void loaded(std::uint64_t generation, std::expected<bool, std::string> reply);
  void authorized(std::uint64_t generation, bool previous, AuthorizationAnswer answer);
  void applied(std::uint64_t generation, bool previous, Reply reply);
  void settle(bool position);
  void changed() const;

  Dependencies dependencies_;
  std::function<void()> onChange_;
  State state_ = State::loading;
  bool isOn_ = false;
  std::optional<std::string> alert_;
  std::uint64_t generation_ = 0;
};

// The output of "Send Events" for the daemon's reply.
StyledText sendEventsOutcome(Reply reply);

inline constexpr double kControlPanelWidth = 450.0;
inline constexpr std::string_view kDiagnosticLogsTitle = "Diagnostic Logs";
// Shown beneath the switch, in spans that are bold or not.
struct HelpSpan {
  std::string_view text;
  bool bold = false;
};
inline constexpr HelpSpan kDiagnosticLogsHelp[] = {
    {"When enabled, changes logging behavior of the system to additionally store Agent log "
     "messages of the "},
    {"Info", true},
    {" and "},
    {"Debug", true},
    {" levels into the persistent system data store. Then these log messages can be exported "
     "using the button below.\n\n\u26A0\uFE0F "},
    {"Warning", true},
    {": saving the diagnostic logs will affect system performance, please disable it after "
     "troubleshooting."},
};

// The control panel's sections, buttons and configuration sheet.
namespace control_panel_texts {
inline constexpr std::string_view kMaintenance = "Maintenance";
inline constexpr std::string_view kDisplayConfig = "Display Config";
inline constexpr std::string_view kSendEvents = "Send Events";
inline constexpr std::string_view kSendEventsProgress = "Initiating sending of events...";
inline constexpr std::string_view kLogging = "Logging";
inline constexpr std::string_view kAgentConfiguration = "Agent Configuration";
inline constexpr std::string_view kDone = "Done";
inline constexpr double kConfigurationSheetMinHeight = 475.0;
}  // namespace control_panel_texts

}  // namespace wrenfield
