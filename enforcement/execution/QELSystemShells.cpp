/*
 * Turns the shells file into a list of paths by cutting the text line by line through views and
 * copying out what remains of each line. The built-in list stands in only when the file cannot be
 * read.
 */
#include "enforcement/execution/QELSystemShells.h"

#include <fmt/ranges.h>

#include "platform/files/AtomicFile.h"
#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

const std::vector<std::string> kDefaultShells = {"/bin/bash", "/bin/csh",  "/bin/dash", "/bin/ksh",
                                                 "/bin/sh",   "/bin/tcsh", "/bin/zsh"};

}  // namespace

std::vector<std::string> validSystemShells() {
  return validSystemShells(platform::SystemRoot::resolve("/etc/shells"));
}

std::vector<std::string> validSystemShells(const std::filesystem::path& shellsFile) {
  const platform::Logger log("com.velmora.qel", "execcontroller");
  const auto text = platform::readWholeFile(shellsFile);
  if (!text) {
    log.notice("Unable to process /etc/shells; using default shell definitions");
    return kDefaultShells;
  }
  std::vector<std::string> shells;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves nothing to read, which ends the loop; adding 1 to npos
    // would instead wrap to 0 and repeat the line forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Without a "#" the search gives npos, which keeps the whole line.
    line = line.substr(0, line.find('#'));
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
    shells.emplace_back(line);
  }
  log.debug("Valid shells from /etc/shells = {}", shells);
  return shells;
}

}  // namespace qel
