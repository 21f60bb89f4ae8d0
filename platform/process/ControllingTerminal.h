#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A short notice on the terminal a process runs on, such as a refused command's. The terminal
// is the one /proc/<pid>/stat names; its device file is opened write-only, without becoming
// anyone's controlling terminal and without blocking, and only when it is the character device
// of that number. A terminal that takes no more output (stopped by Ctrl-S, or full) drops what
// does not fit: the caller never waits on it.
class ControllingTerminal {
 public:
  // The device file of a terminal device number (tty_nr of /proc/<pid>/stat): pseudo-terminals
  // under /dev/pts, virtual consoles and serial lines, else the name the kernel gives the device.
  static std::optional<std::string> devicePathForNumber(unsigned int ttyNr);

  // Writes the text to the pid's controlling terminal; false when it has none or the write
  // did not complete.
  static bool write(pid_t pid, std::string_view text);
};

}  // namespace platform
