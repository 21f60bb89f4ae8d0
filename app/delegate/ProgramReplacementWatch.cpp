/*
 * Polls one path and this process's memory map on a timer, and calls back once when replaced code
 * has settled and proved that it starts. Each poll builds a Seen and compares it with the
 * candidate kept from earlier polls: a difference restarts the settle time, equality lets the
 * trial run. A poll ends by arming the next one, except after a stop or the final callback, so
 * polls do not overlap. The polling state needs no lock because the timer chain alone touches it;
 * the stop flag is shared with other threads and has a mutex.
 */
#include "app/delegate/ProgramReplacementWatch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/codesign/CodeObject.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/codesign/linux/ProcText.h"
#include "platform/process/CommandRunner.h"
#include "platform/process/ProcStat.h"

namespace trelvan {

namespace {

std::optional<FileIdentity> identityOf(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

}  // namespace

std::optional<FileIdentity> FileIdentity::ofFile(const std::filesystem::path& path) {
  return identityOf(path.c_str());
}

std::optional<FileIdentity> FileIdentity::ofThisProgram() {
  // The kernel's link to the running program reaches its file even after it was replaced.
  return identityOf("/proc/self/exe");
}

std::optional<std::filesystem::path> pathOfThisProgram() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return std::nullopt;
  // The kernel names a program whose file was replaced or removed with this suffix.
  constexpr std::string_view kGone = " (deleted)";
  // "/opt/a/prog (deleted)" becomes "/opt/a/prog", which start can compare with the install path.
  if (path.ends_with(kGone)) path.resize(path.size() - kGone.size());
  return path;
}

std::shared_ptr<ProgramReplacementWatch> ProgramReplacementWatch::start(
    asio::any_io_executor executor, Options options, std::function<void()> replaced) {
  // A running file it could not name would take every file at the path for a new one.
  if (options.running == FileIdentity{}) return nullptr;
  // When the file was swapped before the watch began, the identities differ and the equal paths
  // still let it start; the first poll then finds the change.
  if (FileIdentity::ofFile(options.program) != options.running &&
      options.startedFrom != options.program)
    return nullptr;
  auto watch = std::make_shared<ProgramReplacementWatch>(Private{}, std::move(executor),
                                                         std::move(options), std::move(replaced));
  // The first wait is armed here and not in the constructor, where weak_from_this would still be
  // empty.
  watch->schedule();
  return watch;
}

ProgramReplacementWatch::ProgramReplacementWatch(Private, asio::any_io_executor executor,
                                                 Options options, std::function<void()> replaced)
    : options_(std::move(options)),
      replaced_(std::move(replaced)),
      timer_(std::move(executor)),
      pause_(options_.firstPause) {
  // The kernel names a mapped file by its path with every link resolved.
  std::error_code error;
  const auto folder = std::filesystem::weakly_canonical(options_.program.parent_path(), error);
  libraryFolder_ = (error ? options_.program.parent_path() : folder).string();
  // The closing slash keeps out a folder that merely begins alike: "/opt/app/" does not match
  // "/opt/app2/x.so".
  if (!libraryFolder_.ends_with('/')) libraryFolder_ += '/';
  mappedProgram_ = libraryFolder_ + options_.program.filename().string();
}

void ProgramReplacementWatch::stop() {
  std::lock_guard lock(stopMutex_);
  // The pending wait is not cancelled: its poll finds the flag and returns without arming another.
  stopped_ = true;
}

void ProgramReplacementWatch::schedule() {
  timer_.expires_after(options_.pollInterval);
  timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (auto self = weak.lock(); self && !error) self->poll();
  });
}

void ProgramReplacementWatch::readMappedFiles(Seen& seen) {
  const auto text = platform::readProcEntry(::getpid(), "maps");
  auto mappings = text ? platform::proc_text::parseExecutableMappings(*text)
                       : std::unexpected(std::string("it cannot be read"));
  if (!mappings) {
    if (!std::exchange(mapUnreadableLogged_, true))
      log_.error("Trelvan's memory map cannot be read ({}): it follows its program alone",
                 mappings.error());
    // What was seen keeps the program's identity alone, so a swap at the path is still noticed.
    return;
  }
  bool replacedElsewhere = false;
  for (const auto& mapping : *mappings) {
    if (!mapping.deleted) continue;
    if (!mapping.path.starts_with(libraryFolder_)) {
      replacedElsewhere =
          replacedElsewhere || mapping.source == platform::ExecutableMapping::Source::file;
      continue;
    }
    // The kernel marks the mapped program gone once its name was unlinked, even when a package
    // manager then puts the same file back from its backup: the enforcement service refuses a
    // program so marked.
    if (mapping.path == mappedProgram_)
      seen.programUnlinked = true;
    else
      seen.replacedLibraries.push_back(mapping.path);
  }
  // The refusal's text becomes part of what was seen, so a different text later counts as another
  // change.
  if (replacedElsewhere && options_.refusedAsReplaced) seen.refused = options_.refusedAsReplaced();
  auto& replaced = seen.replacedLibraries;
  // Sorted and without repeats, the list compares equal between polls that saw the same files: b,
  // a, b becomes a, b.
  std::sort(replaced.begin(), replaced.end());
  replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
}

std::string ProgramReplacementWatch::changeText(const Seen& seen) {
  if (seen.replacedLibraries.empty())
    return fmt::format(
        "A library that Trelvan loaded was replaced, and the enforcement service "
        "refuses this program until it has started anew ({})",
        seen.refused.value_or(""));
  const auto several = seen.replacedLibraries.size() > 1;
  return fmt::format("The {} {} that Trelvan loaded {} replaced", several ? "libraries" : "library",
                     fmt::join(seen.replacedLibraries, ", "), several ? "were" : "was");
}

void ProgramReplacementWatch::poll() {
  {
    std::lock_guard lock(stopMutex_);
    if (stopped_) return;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto found = FileIdentity::ofFile(options_.program);
  if (!found) {
    // With nothing at the path the change is forgotten, so a file that appears later settles from
    // the start.
    candidate_.reset();
    return schedule();
  }
  Seen seen{*found};
  readMappedFiles(seen);
  if (seen.program == options_.running && !seen.programUnlinked && seen.replacedLibraries.empty() &&
      !seen.refused) {
    candidate_.reset();
    return schedule();
  }
  // Told at first sight and not again, even when the change reverts and another follows.
  if (!std::exchange(seenTold_, true) && options_.seen) options_.seen();
  if (seen != candidate_) {
    // Another change: it is tried once it has settled, whatever an earlier one did.
    candidate_ = std::move(seen);
    candidateSince_ = now;
    nextTry_ = now;
    pause_ = options_.firstPause;
    return schedule();
  }
  // With the defaults, a change first seen at 0 s is tried at the second poll after it, once 2 s
  // have passed; after a failed trial nextTry_ holds back further ones.
  if (now - candidateSince_ < options_.settle || now < nextTry_) return schedule();
  const bool newProgram = candidate_->program != options_.running || candidate_->programUnlinked;
  if (auto tried = options_.trial(options_.program); !tried) {
    const auto pause = std::chrono::duration_cast<std::chrono::seconds>(pause_).count();
    if (newProgram)
      log_.error(
          "The program {} was replaced by one that does not start ({}): Trelvan keeps running "
          "and tries it again in {} s",
          options_.program.string(), tried.error(), pause);
    else
      log_.error(
          "{}, and the program {} does not start with the new files ({}): Trelvan keeps running "
          "and tries it again in {} s",
          changeText(*candidate_), options_.program.string(), tried.error(), pause);
    // Failed trials of one unchanged state are spaced by 10, 20, 40, 80, 160, 320 and then 600 s
    // with the defaults, counted from the start of this poll.
    nextTry_ = now + pause_;
    pause_ = std::min(pause_ * 2, options_.longestPause);
    return schedule();
  }
  {
    // A stop may have come from another thread while the trial ran, so the flag is read again.
    // Setting it here makes the callback the last step, and the lock is released first so that the
    // callback may call stop itself.
    std::lock_guard lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (newProgram)
    log_.info("The program {} was replaced: Trelvan starts the new one", options_.program.string());
  else
    log_.info("{}: Trelvan starts its program again", changeText(*candidate_));
  replaced_();
}

std::optional<std::string> ProgramReplacementWatch::checkedAsReplaced() {
  using Code = platform::CodeSignError::Code;
  auto self = platform::CodeObject::forSelf();
  if (!self) return std::nullopt;
  const auto checked = platform::CodeRequirement::agentProgram().check(*self);
  if (checked || (checked.error().code != Code::loadedCodeReplaced &&
                  checked.error().code != Code::executableReplaced))
    return std::nullopt;
  return checked.error().description;
}

std::expected<void, std::string> ProgramReplacementWatch::startsWithVersion(
    const std::filesystem::path& program) {
  return startsWithVersionWithin(program, std::chrono::seconds(10));
}

std::expected<void, std::string> ProgramReplacementWatch::startsWithVersionWithin(
    const std::filesystem::path& program, std::chrono::seconds limit) {
  platform::CommandOptions options;
  options.timeout = limit;
  options.outputLimit = 4096;
  // A symbol that a library no longer offers then fails during this run and not at its first use
  // later.
  options.addedEnvironment = {"LD_BIND_NOW=1"};
  const auto result = platform::runCommand({program.string(), "--version"}, options);
  if (!result) return std::unexpected(result.error());
  const auto said = [&] {
    const auto& text =
        result->standardError.empty() ? result->standardOutput : result->standardError;
    return text.substr(0, text.find('\n'));
  };
  // The time limit is looked at first, so that a program ended for it is not reported by its
  // signal or exit status.
  if (result->timedOut)
    return std::unexpected(fmt::format("it did not answer within {} s", limit.count()));
  if (result->terminatingSignal != 0)
    return std::unexpected(fmt::format("it ended with signal {}", result->terminatingSignal));
  if (result->exitStatus != 0)
    return std::unexpected(said().empty()
                               ? fmt::format("it exited with {}", result->exitStatus)
                               : fmt::format("it exited with {}: {}", result->exitStatus, said()));
  // The space ends the name: for a program "prog", "prog 2" passes and "progx 2" does not.
  if (!result->standardOutput.starts_with(program.filename().string() + " "))
    return std::unexpected(fmt::format("it answered \"{}\"", said()));
  return {};
}

}  // namespace trelvan
