#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/log/Logger.h"

namespace authplugin {

// Reading the engine's prompt of a file-manager copy: the application being copied is the
// quoted name in it, and "N items" tells a copy of several at once.
struct FinderPrompt {
  struct Reading {
    // The quoted application name: the only quoted string; of two, the second when it opens
    // with a left double quotation mark (the requester comes first), else the first; nothing
    // for none or three and more. Guillemets' inner blanks are stripped.
    std::optional<std::string> application;
    std::size_t quotedStrings = 0;
  };
  // Writes to `log` what it read and why a target was or was not taken.
  static Reading read(const std::string& prompt, const platform::Logger& log);
  // The count of "N items" in the prompt, when there is one.
  static std::optional<long> itemCount(const std::string& prompt);
};

}  // namespace authplugin
