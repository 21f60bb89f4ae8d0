/*
 * Plays the service manager with files under the system root. Bootstrap and boot-out read the
 * whole job list, change it in memory and write it back, all under mutex_. read() and write() take
 * no lock themselves, so their callers must hold it. fire() works on a copy of the list and runs
 * the programs with the lock released. Daemon controls go to a text file, while unit changes live
 * in memory and end with the object.
 */
#include "platform/launchd/RecordingLaunchctl.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

// 4 MiB, the limit for reading both the job list and the daemon control file.
constexpr std::uintmax_t kMaxJobsFileBytes = 4 << 20;

std::string_view kindName(JobKind kind) { return kind == JobKind::logon ? "logon" : "boot"; }

}  // namespace

std::expected<std::vector<RecordingLaunchctl::LoadedJob>, std::string> RecordingLaunchctl::read()
    const {
  const auto file = SystemRoot::resolve(kJobsFile);
  const auto text = readWholeFile(file, {.maxBytes = kMaxJobsFileBytes, .followLinks = false});
  // No file yet means no job loaded. Any other read error must fail, or the next write would
  // replace a list that was never seen.
  if (!text && text.error() == std::errc::no_such_file_or_directory)
    return std::vector<LoadedJob>{};
  if (!text) return std::unexpected(file.string() + ": " + text.error().message());
  // The last argument turns exceptions off: malformed text gives a discarded value, which is no
  // array and is refused below.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_array()) return std::unexpected(file.string() + " holds no list of jobs.");
  std::vector<LoadedJob> jobs;
  for (const auto& entry : json) {
    // value() throws on anything but an object, so is_object() has to come first; a missing key
    // becomes null and fails is_string().
    if (!entry.is_object() || !entry.value("jobFile", nlohmann::json()).is_string())
      return std::unexpected(file.string() + " holds a job that is no job.");
    const std::string jobFile = entry["jobFile"];
    // The identity is worked out again from the path; the "label" and "kind" that write() stores
    // are not read back.
    auto identity = JobIdentity::of(SystemRoot::resolve(jobFile));
    if (!identity) return std::unexpected(identity.error());
    jobs.push_back({std::move(*identity), jobFile});
  }
  return jobs;
}

LaunchctlAnswer RecordingLaunchctl::write(const std::vector<LoadedJob>& jobs) const {
  auto json = nlohmann::json::array();
  for (const auto& job : jobs)
    json.push_back({{"label", job.identity.label},
                    {"kind", kindName(job.identity.kind)},
                    {"jobFile", job.jobFile}});
  const auto file = SystemRoot::resolve(kJobsFile);
  std::error_code error;
  // The error is not looked at; the write below decides the answer.
  std::filesystem::create_directories(file.parent_path(), error);
  if (auto written = writeFileAtomically(file, json.dump(2) + "\n", {.mode = 0644}); !written)
    return LaunchctlAnswer::failed(file.string() + ": " + written.error().message());
  return LaunchctlAnswer::done();
}

LaunchctlAnswer RecordingLaunchctl::bootstrap(const std::filesystem::path& jobFile) {
  const auto job = JobDefinition::read(jobFile);
  if (!job) return LaunchctlAnswer::failed(job.error());
  std::lock_guard lock(mutex_);
  auto jobs = read();
  if (!jobs) return LaunchctlAnswer::failed(jobs.error());
  // Identities compare label and kind, so one label in both job folders makes two separate jobs.
  if (std::ranges::any_of(*jobs,
                          [&](const auto& loaded) { return loaded.identity == job->identity; }))
    return {LaunchctlAnswer::kAlreadyInProgress, "Operation now in progress"};
  // The logical path is kept because read() and fire() resolve it against the root themselves.
  jobs->push_back({job->identity, SystemRoot::logical(jobFile).string()});
  return write(*jobs);
}

LaunchctlAnswer RecordingLaunchctl::bootout(const std::filesystem::path& jobFile) {
  // Only the path is needed, so a job can be booted out after its file has gone.
  const auto identity = JobIdentity::of(jobFile);
  if (!identity) return LaunchctlAnswer::failed(identity.error());
  std::lock_guard lock(mutex_);
  auto jobs = read();
  if (!jobs) return LaunchctlAnswer::failed(jobs.error());
  // When nothing matched, the list is not written again.
  if (std::erase_if(*jobs, [&](const auto& loaded) { return loaded.identity == *identity; }) == 0)
    return LaunchctlAnswer::notLoaded();
  return write(*jobs);
}

std::vector<RecordingLaunchctl::LoadedJob> RecordingLaunchctl::loadedJobs() const {
  std::lock_guard lock(mutex_);
  auto jobs = read();
  // A list that cannot be read looks the same as an empty one here.
  return jobs ? std::move(*jobs) : std::vector<LoadedJob>{};
}

std::vector<RecordingLaunchctl::Run> RecordingLaunchctl::fire(JobKind kind) const {
  std::vector<Run> runs;
  // loadedJobs() takes and releases the mutex, so a slow program holds up no other call. Calling
  // it with the mutex held would deadlock, as std::mutex is not recursive.
  for (const auto& loaded : loadedJobs()) {
    if (loaded.identity.kind != kind) continue;
    auto job = JobDefinition::read(SystemRoot::resolve(loaded.jobFile));
    runs.push_back({loaded.identity.label,
                    job ? run(*job)
                        : std::expected<CommandResult, std::string>(std::unexpected(job.error()))});
  }
  return runs;
}

// Only the program's path is resolved into the root. The other arguments go through unchanged, so
// a program learns of a temporary root from ZV_ROOT.
std::expected<CommandResult, std::string> RecordingLaunchctl::run(const JobDefinition& job) const {
  auto arguments = job.programArguments;
  arguments.front() = SystemRoot::resolve(arguments.front()).string();
  CommandOptions options;
  options.timeout = timeout_;
  if (SystemRoot::isRelocated())
    options.addedEnvironment.push_back("ZV_ROOT=" + SystemRoot::root().string());
  if (job.workingDirectory) {
    const auto folder = SystemRoot::resolve(*job.workingDirectory);
    std::error_code error;
    // A folder that is missing or no directory leaves the option unset, and the job still runs.
    if (std::filesystem::is_directory(folder, error)) options.workingDirectory = folder;
  }
  return runCommand(arguments, options);
}

LaunchctlAnswer RecordingLaunchctl::enableAndStart(const std::string& unit) {
  std::lock_guard lock(mutex_);
  unitChanges_.push_back("enable " + unit);
  return LaunchctlAnswer::done();
}

LaunchctlAnswer RecordingLaunchctl::stopAndDisable(const std::string& unit) {
  std::lock_guard lock(mutex_);
  unitChanges_.push_back("disable " + unit);
  return LaunchctlAnswer::done();
}

std::vector<std::string> RecordingLaunchctl::unitChanges() const {
  std::lock_guard lock(mutex_);
  return unitChanges_;
}

// Adds a line by rewriting the whole file. A missing file counts as empty; any other read error
// ends the call before the write, so earlier lines are not lost.
LaunchctlAnswer RecordingLaunchctl::controlDaemon(DaemonControl action, const std::string& label) {
  std::lock_guard lock(mutex_);
  const auto file = SystemRoot::resolve(kDaemonControlFile);
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  auto text = readWholeFile(file, {.maxBytes = kMaxJobsFileBytes, .followLinks = false});
  if (!text && text.error() != std::errc::no_such_file_or_directory)
    return LaunchctlAnswer::failed(file.string() + ": " + text.error().message());
  const auto line = std::string(verb(action)) + " " + label + "\n";
  if (auto written = writeFileAtomically(file, (text ? *text : "") + line, {.mode = 0644});
      !written)
    return LaunchctlAnswer::failed(file.string() + ": " + written.error().message());
  return LaunchctlAnswer::done();
}

std::vector<std::string> RecordingLaunchctl::daemonControls() const {
  std::lock_guard lock(mutex_);
  const auto text = readWholeFile(SystemRoot::resolve(kDaemonControlFile),
                                  {.maxBytes = kMaxJobsFileBytes, .followLinks = false});
  std::vector<std::string> lines;
  if (!text) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // "start a\nstop b\n" gives "start a" and "stop b", then nothing is left, so the last newline
    // adds no empty entry. If the text lacks a final newline, end is npos and the rest is taken
    // whole; the break is then needed because npos + 1 wraps to 0 and the loop would never
    // advance.
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace platform
