#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "platform/codesign/PeerCredentials.h"

namespace qel {

// What this service reads itself of the program behind a caller, for a record it stores in the
// caller's name: a user's program may say anything of itself, so its own words are never stored.
struct QELCallerProgram {
  // The executable the caller check looks at, as the kernel names it.
  std::string path;
  // Its digests by algorithm id, made from the very file the process runs.
  std::map<std::string, std::string> hashes;
  // The arguments after the program, one a line, as the process's command line holds them.
  std::string commandLine;

  // Read while the caller still runs; why not, when its program, file or command line cannot
  // be read or it ended meanwhile.
  static std::expected<QELCallerProgram, std::string> read(
      const platform::PeerCredentials& peer, const std::vector<std::string>& algorithmIds);
};

}  // namespace qel
