#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace authplugin {

// The requesting client of an authorization: the process and the program path the engine named.
// A path ending in ".app" is an application bundle, whose processes run an executable inside its
// "Contents/MacOS/" folder; any other path is the executable itself.
struct ClientIdentity {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  std::string bundlePath;
  std::string executablePath;

  // The process the engine vouches for (its pid, from the kernel) when it runs the path;
  // otherwise the one process that runs it, else the one process with the path's name. Two
  // candidates leave the client unidentified: a right given to one must never reach another.
  static std::optional<ClientIdentity> identify(const std::string& clientPath,
                                                std::optional<pid_t> vouchedPid);
  // The bundle's "CFBundleName", else the path's last component without its extension.
  std::string bundleName() const;
};

// Whether the executable belongs to the client path (the bundle's Contents/MacOS/ or the path).
bool runsClientPath(const std::filesystem::path& executable, const std::string& clientPath);

}  // namespace authplugin
