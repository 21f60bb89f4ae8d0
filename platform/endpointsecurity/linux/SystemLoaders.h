#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform::es {

// The system's own program loaders: the files at the names programs give their loader
// (PT_INTERP) on the distributions this runs on, found in this process's own mount namespace,
// and only if root alone can change them and the folders above them. A program's loader is let
// through unevaluated right after its launch only when it is one of these, so a user can neither
// make another file a loader nor have a denied one run that way; any other interpreter a program
// names is a launch of its own (and a loader, by what it is, runs only where a policy allows
// it). Safe from any thread.
class SystemLoaders {
 public:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
    auto operator<=>(const Identity&) const = default;
  };

  // The loader names of the Linux ABIs (the glibc and musl ones), with their merged-/usr and
  // multiarch spellings.
  static std::vector<std::string> distributionNames();

  // Looks up every name at once, so that the first launches do not wait for the checks.
  explicit SystemLoaders(std::vector<std::string> names = distributionNames());
  SystemLoaders(const SystemLoaders&) = delete;
  SystemLoaders& operator=(const SystemLoaders&) = delete;

  // The identity of the loader a program names, when the name is a system loader's and the
  // file there is one only root can change (a package upgrade's new file is taken at once).
  std::optional<Identity> loaderNamed(const std::string& name);
  // Whether `file` is the file at one of the system loaders' names now (a file found there
  // before is looked at again; one never found there is none).
  bool isLoader(const Identity& file);

 private:
  std::optional<Identity> check(const std::string& name);

  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  // By name: the file last found there and its change time (a chown or chmod checks it again).
  std::map<std::string, std::pair<Identity, std::int64_t>> trusted_;
};

}  // namespace platform::es
