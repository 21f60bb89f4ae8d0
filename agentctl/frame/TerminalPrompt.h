#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/io/UniqueFd.h"

namespace zv::agentctl {

// Questions on the process's controlling terminal ("/dev/tty"), whatever its standard input
// and output are. Ctrl-C during a question cancels it.
class TerminalPrompt {
 public:
  // Nothing when the process has no controlling terminal.
  static std::optional<TerminalPrompt> open();

  void say(std::string_view line) const;
  // The answer without its line end; nothing at the end of input or on Ctrl-C. Without echo,
  // the terminal does not show what is typed.
  std::optional<std::string> ask(std::string_view question, bool echo) const;

 private:
  explicit TerminalPrompt(platform::UniqueFd terminal) : terminal_(std::move(terminal)) {}

  platform::UniqueFd terminal_;
};

}  // namespace zv::agentctl
