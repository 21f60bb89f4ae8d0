/*
 * Assembles the AppleScript that unticks extensions in Safari's settings window, and reads its
 * answer. safariTargetList() turns names into list items, and safariDisableScript() sets them
 * between two fixed halves, the first ending in an open brace and the second starting with the
 * closing one. The script's early returns end in "retry" when Safari was not ready, which is what
 * safariAnswerAsksForRetry() looks for.
 */
#include "app/notifications/SafariScript.h"

namespace trelvan {
namespace {

// The script around its target list; the menu item's name ends in the single ellipsis
// character (U+2026), not three dots.
constexpr std::string_view kBeforeTargets = R"(on findExtTable(theEl)
	try
		if (role of theEl) is "AXTable" then return theEl
	end try
	try
		repeat with child in (UI elements of theEl)
			set found to my findExtTable(child)
			if found is not missing value then return found
		end repeat
	end try
	return missing value
end findExtTable

on findSettingsWindow()
	tell application "System Events"
		tell process "Safari"
			repeat with w in windows
				try
					if exists button "Extensions" of toolbar 1 of w then return w
				end try
			end repeat
		end tell
	end tell
	return missing value
end findSettingsWindow

tell application "System Events"
	if not (exists process "Safari") then return "Safari not running; skipped"
end tell

set targetNames to {)";

// The ellipsis sits in an ordinary literal of its own because raw strings do not process escapes;
// the compiler joins the pieces. The waits add up to 25 x 0.5 + 21 x 0.3 + 0.3 = 19.1 seconds,
// which the runner's time limit must exceed. A checkbox without a name belongs to the last named
// element before it, and is clicked only while its value is 1, so a repeated run does not switch
// an extension back on.
constexpr std::string_view kAfterTargets = R"(}
set disabledList to {}
set alreadyOffList to {}
set seenNames to {}

set menuReady to false
tell application "System Events"
	tell process "Safari"
		repeat 25 times
			if exists menu bar 1 then
				set menuReady to true
				exit repeat
			end if
			delay 0.5
		end repeat
	end tell
end tell
if not menuReady then return "Safari not ready; retry"

set weOpenedSettings to false
set settingsWindow to my findSettingsWindow()
if settingsWindow is missing value then
	tell application "System Events"
		tell process "Safari"
			click menu item "Settings)"
                                           "\xE2\x80\xA6"
                                           R"(" of menu 1 of menu bar item "Safari" of menu bar 1
		end tell
	end tell
	set weOpenedSettings to true
	repeat 21 times
		set settingsWindow to my findSettingsWindow()
		if settingsWindow is not missing value then exit repeat
		delay 0.3
	end repeat
	if settingsWindow is missing value then return "Safari Settings did not open; retry"
end if

tell application "System Events"
	try
		click button "Extensions" of toolbar 1 of settingsWindow
	end try
	delay 0.3
	set extTable to my findExtTable(settingsWindow)
	if extTable is missing value then
		set allElements to entire contents of settingsWindow
	else
		set allElements to entire contents of extTable
	end if
	set lastName to missing value
	repeat with el in allElements
		try
			set elClass to (class of el) as text
			set elName to (name of el) as text
			if elClass is "UI element" then
				if elName is not "" and elName is not "missing value" then set lastName to elName
			else if elClass is "checkbox" then
				if (elName is "" or elName is "missing value") and lastName is not missing value then
					if seenNames does not contain lastName then set end of seenNames to lastName
					if targetNames contains lastName then
						if ((value of el) as text) is "1" then
							click el
							set end of disabledList to lastName
						else
							set end of alreadyOffList to lastName
						end if
					end if
				end if
			end if
		end try
	end repeat
	if weOpenedSettings then
		try
			click (first button of settingsWindow whose subrole is "AXCloseButton")
		end try
	end if
end tell

set AppleScript's text item delimiters to ", "
set answer to "Disabled: [" & (disabledList as text) & "] AlreadyOff: [" & (alreadyOffList as text) & "] Present: [" & (seenNames as text) & "]"
set AppleScript's text item delimiters to ""
return answer
)";

}  // namespace

std::string safariTargetList(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += ", ";
    list += '"';
    for (const char c : name) {
      // The backslash goes in before the character it escapes. The names Ad"x and B become
      // "Ad\"x", "B"; unescaped, the inner quote would end the literal early and break the script.
      if (c == '\\' || c == '"') list += '\\';
      list += c;
    }
    list += '"';
  }
  return list;
}

// Inserts the list as it is, so it must already be escaped by safariTargetList(). An empty list
// gives {}, which matches no extension.
std::string safariDisableScript(std::string_view targetList) {
  std::string script(kBeforeTargets);
  script += targetList;
  script += kAfterTargets;
  return script;
}

// Compares the very end, so the answer must be trimmed first: a trailing line break would hide the
// word. An extension called "retry" cannot set it off, since the answer that lists names ends in
// "]".
bool safariAnswerAsksForRetry(std::string_view answer) { return answer.ends_with("retry"); }

}  // namespace trelvan
