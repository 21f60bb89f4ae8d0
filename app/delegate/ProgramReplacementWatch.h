#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Logger.h"

namespace trelvan {

// Which file a path or a running program is: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

  // The regular file at the path (followed through links), if there is one.
  static std::optional<FileIdentity> ofFile(const std::filesystem::path& path);
  // The file this process was started from, even when it has since been replaced or removed.
  static std::optional<FileIdentity> ofThisProgram();
};

// The path this process's program was started from, even when the file there has since been
// replaced or removed.
std::optional<std::filesystem::path> pathOfThisProgram();

// Tells, once, when code this process runs has been replaced at its install path by new code
// that starts, so that the application can end its work in order and run its program anew: an
// upgrade replaces the program and the libraries it loaded from the install folder under a
// running application, whose old code the enforcement service then refuses for as long as it
// runs. The program and the libraries come in two packages, which the package manager unpacks
// in either order, and the application may have started its new program between the two.
//
// It looks every poll interval at the program's path, and at the program and the libraries this
// process mapped from the program's folder or below it (its memory map names those the kernel saw
// removed or replaced). A new program at the path (another device and inode than the running
// program's), the mapped program marked replaced (even where the same file came back, as when a
// package manager restores its backup after a failed unpack), or any library replaced, is tried
// (or, for a system library replaced, this process's own caller check refuses it, as its peers'
// would) once what it sees has stayed the same for the settle time, as a
// package manager replaces a package's files one after the other: the try runs the program at
// the path with "--version", every symbol bound at load, and counts when it answers with the
// program's name. A program that does not start is named in an error line and tried again after a
// pause that doubles up to the longest one, so a broken installation never makes the application
// restart in a loop; a further change is tried at once after its settle time. A path with no
// regular file (a package being removed) is left alone. Every step runs on the executor given,
// which the try may hold for up to its time limit.
class ProgramReplacementWatch : public std::enable_shared_from_this<ProgramReplacementWatch> {
 public:
  // Runs the new program; an error says why it does not start.
  using Trial = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

  struct Options {
    // The program's install path, which the new program is found at and started from; the
    // libraries this process loaded from its folder or below it are followed too.
    std::filesystem::path program;
    // The file the process runs, and the path it was started from: the watch starts only when
    // the install path holds that file, or the program was started from the install path (and
    // the file was replaced before the watch began).
    FileIdentity running;
    std::optional<std::filesystem::path> startedFrom;
    std::chrono::milliseconds pollInterval{1000};
    std::chrono::milliseconds settle{2000};
    std::chrono::milliseconds firstPause{std::chrono::seconds(10)};
    std::chrono::milliseconds longestPause{std::chrono::minutes(10)};
    Trial trial = startsWithVersion;
    // Whether the caller check refuses this process because code it runs was replaced; asked
    // only while a file it mapped from elsewhere than the install folder is marked replaced (a
    // system library upgraded), which the check judges by the mapped file, and which this
    // process, without the privilege to read that file, cannot vouch for itself. The refusal's
    // text, or nothing.
    std::function<std::optional<std::string>()> refusedAsReplaced = checkedAsReplaced;
    // Called once, on the executor, when a change is first seen, before it has settled and been
    // tried: the enforcement service refuses this process from then on, whatever the try finds.
    std::function<void()> seen;
  };

  // The watch, or nothing when the running program was neither started from the install path
  // nor is held there (a program run from elsewhere, as from a build folder, is never replaced
  // by what lies there).
  static std::shared_ptr<ProgramReplacementWatch> start(asio::any_io_executor executor,
                                                        Options options,
                                                        std::function<void()> replaced);
  // No step runs once this returns, but one already running on another thread.
  void stop();

  // The default try: "<program> --version" within ten seconds, with every symbol bound at
  // load (LD_BIND_NOW, which a set-id program honours too), exits 0 and prints "<name> ".
  static std::expected<void, std::string> startsWithVersion(const std::filesystem::path& program);
  // The same within another time limit.
  static std::expected<void, std::string> startsWithVersionWithin(
      const std::filesystem::path& program, std::chrono::seconds limit);
  // The default refusal: the agent programs' caller check of this process, when it refuses the
  // process for code replaced since it was loaded.
  static std::optional<std::string> checkedAsReplaced();

  struct Private {};
  ProgramReplacementWatch(Private, asio::any_io_executor executor, Options options,
                          std::function<void()> replaced);

 private:
  // What a poll sees: the file at the program's path, whether the program this process maps is
  // marked gone, and the libraries replaced under this process (their paths, sorted).
  struct Seen {
    FileIdentity program;
    bool programUnlinked = false;
    std::vector<std::string> replacedLibraries;
    // Why the caller check refuses this process for code replaced elsewhere, if it does.
    std::optional<std::string> refused;
    bool operator==(const Seen&) const = default;
  };
  void readMappedFiles(Seen& seen);
  static std::string changeText(const Seen& seen);
  void schedule();
  void poll();

  const Options options_;
  const std::function<void()> replaced_;
  const platform::Logger log_{"com.velmora.qel", "appdelegate"};
  asio::steady_timer timer_;
  std::mutex stopMutex_;
  bool stopped_ = false;
  // The change seen last, since when it has been the same, and when it may be tried next.
  std::optional<Seen> candidate_;
  std::chrono::steady_clock::time_point candidateSince_;
  std::chrono::steady_clock::time_point nextTry_;
  std::chrono::milliseconds pause_{0};
  // The program's folder, and the program, as the kernel names the files mapped from there.
  std::string libraryFolder_;
  std::string mappedProgram_;
  bool mapUnreadableLogged_ = false;
  bool seenTold_ = false;
};

}  // namespace trelvan
