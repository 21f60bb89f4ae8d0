/*
 * Installs and removes launchd jobs that run zvagentctl for a task item. scheduleLaunchdTrigger
 * merges its keys into the job file that already stands under the label, if there is one, saves
 * it, and then has launchctl load it. clearLaunchdSchedules rebuilds the same label, unloads the
 * job and deletes the file. Both rely on label for the file name, so a change to its format would
 * leave earlier jobs unfound.
 */
#include "zvcored/tasks/schedules/LaunchdScheduler.h"

#include "base/config/names/Constants.h"
#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace zv::tasks {
namespace {

constexpr std::string_view kLabelPrefix = "com.velmora.agent.";
constexpr std::string_view kWorkingDirectory = "/usr/local/bin";
constexpr std::uintmax_t kMaxJobFileBytes = 1 << 20;

}  // namespace

LaunchdScheduler::LaunchdScheduler(std::shared_ptr<platform::Launchctl> launchctl)
    : logger_(std::string(Constants::ZVCore::bundleID), "launchdscheduler"),
      launchctl_(std::move(launchctl)) {}

std::filesystem::path LaunchdScheduler::agentsPlist() const {
  return platform::SystemRoot::resolve(platform::SystemRoot::kLaunchAgentsFolder);
}

std::filesystem::path LaunchdScheduler::daemonsPlist() const {
  return platform::SystemRoot::resolve(platform::SystemRoot::kLaunchDaemonsFolder);
}

std::string LaunchdScheduler::label(const std::string& itemId, std::string_view identifier) {
  return std::string(kLabelPrefix) + itemId + ".trigger." + std::string(identifier);
}

std::expected<platform::PlistValue::Dictionary, std::string> LaunchdScheduler::schedule(
    const std::filesystem::path& file) {
  const auto bytes = platform::readWholeFile(file, {.maxBytes = kMaxJobFileBytes});
  // A failed read, as when no job file exists yet, counts as an empty job. Bytes that are no
  // property list are an error instead, so scheduleLaunchdTrigger stops before overwriting that
  // file.
  if (!bytes) return platform::PlistValue::Dictionary{};
  auto list = platform::parsePropertyList(*bytes);
  if (!list) return std::unexpected(file.string() + " is not a property list: " + list.error());
  auto* dictionary = std::get_if<platform::PlistValue::Dictionary>(&list->value);
  return dictionary ? std::move(*dictionary) : platform::PlistValue::Dictionary{};
}

std::expected<void, std::string> LaunchdScheduler::scheduleLaunchdTrigger(
    const std::string& itemId, const Trigger& trigger, std::string_view identifier) {
  const auto jobLabel = label(itemId, identifier);
  // launchd loads agents in a user's login session and daemons in the system at boot, so a logon
  // trigger belongs with the agents.
  const auto folder =
      std::holds_alternative<LogonTrigger>(trigger) ? agentsPlist() : daemonsPlist();
  const auto file = folder / (jobLabel + ".plist");
  logger_.info("Configuring {} for launchd.", file.string());
  auto job = schedule(file);
  if (!job) return std::unexpected(job.error());
  (*job)["Label"] = jobLabel;
  (*job)["WorkingDirectory"] = std::string(kWorkingDirectory);
  (*job)["ProgramArguments"] =
      platform::PlistValue::Array{"zvagentctl", "runschedule", itemId, "-r"};

  logger_.info("Saving {}...", file.string());
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  const auto text =
      platform::serializePropertyList(platform::PlistValue(*job), platform::PlistFormat::Xml);
  // launchd refuses job files that are not owned by root or that others may write, hence the owner
  // and mode. The write has to precede bootstrap, which is given this path.
  if (auto written =
          platform::writeFileAtomically(file, text, platform::AtomicWriteOptions::rootOwned(0644));
      !written)
    return std::unexpected(file.string() + ": " + written.error().message());
  if (const auto answer = launchctl_->bootstrap(file); !answer.succeeded())
    return std::unexpected("Bootstrap failed: " + answer.description());
  return {};
}

// The pattern is used literally as an identifier, not as a wildcard. No trigger is at hand to tell
// the folder, so both are tried, and a failure in one does not stop the other.
void LaunchdScheduler::clearLaunchdSchedules(const std::string& itemId, std::string_view pattern) {
  const auto name = label(itemId, pattern) + ".plist";
  for (const auto& folder : {agentsPlist(), daemonsPlist()}) {
    const auto file = folder / name;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) continue;
    logger_.info("Found launchd file {} to be removed.", file.string());
    logger_.info("Removing {} for task {}.", pattern, itemId);
    // A job that is not loaded is as gone as one booted out; its file would load it later.
    if (const auto answer = launchctl_->bootout(file);
        !answer.succeeded() && !answer.isNotLoaded()) {
      logger_.error("Failed to remove {} for task {}: {}", pattern, itemId,
                    "Boot-out failed: " + answer.description());
      continue;
    }
    // remove returns false without an error when the file is already gone, which counts as
    // deleted.
    if (!std::filesystem::remove(file, error) && error) {
      logger_.error("Failed to remove {} for task {}: {}", pattern, itemId, error.message());
      continue;
    }
    logger_.info("Deleted file {}.", file.string());
  }
}

}  // namespace zv::tasks
