#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelvan {

// The names as an AppleScript list's items: each escaped for a string literal (backslashes
// doubled, double quotes preceded by a backslash), quoted, and joined by ", ", so a name is
// matched literally whatever it holds.
std::string safariTargetList(const std::vector<std::string>& names);

// The script that switches off the named extensions in Safari's settings window through
// "System Events", with the list text as its target list. It answers one line: "Safari not
// running; skipped", "Safari not ready; retry", "Safari Settings did not open; retry", or
// "Disabled: [...] AlreadyOff: [...] Present: [...]".
std::string safariDisableScript(std::string_view targetList);

// Whether the script's answer asks for the run to be tried again.
bool safariAnswerAsksForRetry(std::string_view answer);

}  // namespace trelvan
