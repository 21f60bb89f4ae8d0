#pragma once

#include <optional>
#include <string>

namespace authplugin {

// Reading the engine's prompt of a file-manager copy: the application being copied is the
// quoted name in it, and "N items" tells a copy of several at once.
struct FinderPrompt {
  // The quoted application name: the only quoted string; of two, the second when it opens with
  // a left double quotation mark (the requester comes first), else the first; nothing for none
  // or three and more. Guillemets' inner blanks are stripped.
  static std::optional<std::string> applicationName(const std::string& prompt);
  // The count of "N items" in the prompt, when there is one.
  static std::optional<long> itemCount(const std::string& prompt);
};

}  // namespace authplugin
