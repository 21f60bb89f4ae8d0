#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace trelvan {

// How a policy's message template becomes the HTML a message window shows. Pure functions: the
// window controller keeps the state, the view only renders the result. Every scan is by hand and
// linear in the text, so a message of megabytes costs no more than reading it (a regular
// expression engine that recurses per character would overflow the stack on a long cell).
namespace MessageTemplate {

// The sections a window shows at each step of its flows.
inline constexpr std::string_view kInitialSection = "INITIAL";
inline constexpr std::string_view kPendingSection = "PENDING";
inline constexpr std::string_view kOfflineGenerateSection = "OFFLINE-GENERATE";
inline constexpr std::string_view kOfflineSection = "OFFLINE";

// "<!--NAME-->" and "<!--/NAME-->".
std::string sectionStartMarker(std::string_view name);
std::string sectionEndMarker(std::string_view name);

// The text between the section's markers when the start marker occurs once and the end marker
// once after it; otherwise the whole message (allIfNoSection) or the fallback.
std::string selectSection(std::string_view message, std::string_view name, bool allIfNoSection,
                          std::string_view fallback);

// A text without any "<" becomes one centred first-level heading; markup stays as it is.
std::string messageText(std::string_view text);

// The metadata name of the service-desk request number.
const std::string& requestNumberKey();

// A metadata value as text: a string as it is, anything else in its JSON form.
std::string valueText(const nlohmann::json& value);

// Fills the template's placeholders from the metadata, each value's `& < > " '` escaped so it
// shows as text; placeholders of other
// keys stay, except the request number's, which becomes "N/A" (or its one block disappears).
// Always starts from the template given, so nothing of an earlier substitution is kept.
std::string substituteMetadata(std::string_view templateText,
                               const std::map<std::string, nlohmann::json>& metadata);

// What the web view loads: the application's style sheet linked before every "</head>", and the
// first table cell given black text (the first styled cell start tag gets "; color:black;"
// after its style, greedily; without one the first plain "<td>" gets a black style).
std::string htmlForDisplay(std::string_view sectionText);

// A long text for a log line: whole up to 512 bytes, else its first and last 256 around
// "<.....>", never cutting a character in two.
std::string logExcerpt(std::string_view text);

// How the view treats a navigation of its web content.
enum class Navigation { linkActivated, other, formSubmitted, backForward, reload, formResubmitted };
enum class NavigationDecision {
  openOutsideThenCancel,  // the user's browser opens the link; the panel never navigates away
  allow,                  // the load of the message itself
  cancel,
};
NavigationDecision decideNavigation(Navigation navigation);

// The content height a loaded document reports through its "scrollHeight" message: nothing for
// another message name or a body that is not a finite, non-negative number.
std::optional<double> reportedContentHeight(std::string_view messageName, std::string_view body);

}  // namespace MessageTemplate
}  // namespace trelvan
