/*
 * Denies a launch and moves the launched program, or its whole bundle, into a quarantine folder.
 * The denial is recorded first, then the folder is chosen from the action or the configuration,
 * the source is described by path and file identity, and QuarantineMove does the file work. The
 * folder is ensured before the move, because the move opens it without creating it. Failures are
 * logged and end the work, but leave the denial in place.
 */
#include "extension/actions/QuarantineFileContractApplier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "enforcement/policy/actions/QuarantineFileContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "extension/actions/QuarantineMove.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Ends in a slash, as the result of folderFor does, so the two strings can be compared to tell
// whether the default folder was chosen.
std::string defaultFolder() { return std::string(platform::SystemRoot::kQuarantineFolder) + "/"; }

// The folder the action names (logical, with its trailing slash), or the default one.
std::string folderFor(const QuarantineFileContract& action) {
  // Stays unset when no configuration policy is found, so that case and an empty path both end in
  // the default folder.
  std::optional<std::string> folder;
  if (action.UseDefaultPath) {
    if (const auto config = QELCurrentConfig::sharedConfig().qelConfigPolicy())
      folder = config->QuarantinePath;
    else
      logMessage(kLogError, stderr, "No Application Control config policy found for action {}.",
                 action.ItemId);
  } else {
    folder = action.FilePath;
  }
  if (!folder || folder->empty()) {
    logMessage(kLogWarning, stderr, "Quarantine action has empty path, using {} instead",
               defaultFolder());
    return defaultFolder();
  }
  // A path counts as Windows style if it holds "C:\" anywhere, or has backslashes and no forward
  // slash. "D:\Held" is therefore replaced by the default, while "/opt/a\b" is kept, since a
  // backslash is legal in a file name here.
  const bool windowsPath =
      folder->find("C:\\") != std::string::npos ||
      (folder->find('\\') != std::string::npos && folder->find('/') == std::string::npos);
  if (windowsPath) {
    logMessage(kLogWarning, stderr, "Quarantine action has Windows path {} set, using {} instead",
               *folder, defaultFolder());
    return defaultFolder();
  }
  // The caller takes parent_path() of this string, which only strips the slash: "/opt/held/" gives
  // "/opt/held". Without the slash the last folder would be lost and "/opt" used.
  if (folder->back() != '/') *folder += '/';
  return *folder;
}

// The launched program as evaluated; a record made without the launch's identity takes the
// program's identity as it is now (the move still never follows a link on the way).
std::uint64_t evaluatedIdentity(const QELProcInfo& process, const std::string& path) {
  // Zero stands for an unknown identity. If the lookup below fails too, zero is passed on and
  // matches no file with a real inode, so the move is refused.
  if (process.vnode_id != 0) return process.vnode_id;
  struct stat status {};
  if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return QuarantineMove::vnodeIdOf(status.st_dev, status.st_ino);
}

}  // namespace

void QuarantineFileContractApplier::applyActionToProcess(const XmlBasedContract& contract,
                                                         const ApplicationControlPolicyContract&,
                                                         QELProcInfo& process,
                                                         QELPolicyEvaluationResult& result) const {
  // The reference cast throws std::bad_cast if the contract is of another type.
  const auto& action = dynamic_cast<const QuarantineFileContract&>(contract);
  // Denied whatever becomes of the move.
  result.setResponseToKernel(QELPolicyEvaluationResult::kDeny);
  if (!process.fileInfo || process.fileInfo->path().empty()) {
    logMessage(kLogError, stderr,
               "Unable to determine file path info for process {} and action {}.", process.pid,
               action.ItemId);
    return;
  }
  const std::string folder = folderFor(action);

  const std::string filePath = process.fileInfo->path();
  // The identity is that of the program file even when a bundle is moved; an empty program field
  // marks the source as a plain file.
  QuarantineMove::Source source{filePath, {}, evaluatedIdentity(process, filePath)};
  if (const auto bundle = process.fileInfo->bundlePath()) {
    logMessage(kLogDebug, stdout, "Quarantine action will use the file path {} instead of {}",
               *bundle, filePath);
    source.path = fs::path(*bundle).lexically_normal();
    // A bundle path ending in a slash has an empty filename, and the move needs that name:
    // "/Apps/Foo.app/" becomes "/Apps/Foo.app".
    if (source.path.filename().empty()) source.path = source.path.parent_path();
    // For "/Apps/Foo.app/Contents/MacOS/Foo" this gives "Contents/MacOS/Foo". A program outside
    // the bundle would give a path with "..", which the move refuses.
    source.program = fs::path(filePath).lexically_relative(source.path);
    logMessage(kLogDebug, stdout, "Checking if app is translocated");
    std::string original;
    if (isTranslocatedURL(*bundle, process.uid, &original) && !original.empty()) {
      logMessage(kLogDebug, stdout,
                 "App has been translocated. Will use actual file path {} "
                 "instead of {}",
                 original, *bundle);
      // Only the bundle folder is replaced. The program path is relative, so it is now looked up
      // below the original folder.
      source.path = fs::path(original);
    } else {
      logMessage(kLogDebug, stdout,
                 "App has not been translocated or path is invalid, will  use original path {}",
                 source.path.string());
    }
  }

  const fs::path realFolder = platform::SystemRoot::resolve(fs::path(folder).parent_path());
  // The default folder is root's alone; a configured one is made with ordinary modes.
  const bool isDefault = folder == defaultFolder();
  // A failure here is only logged; the move then tries to open the folder itself and reports its
  // own error if it cannot.
  if (auto ensured = QuarantineMove::ensureFolder(realFolder, isDefault); !ensured)
    logMessage(kLogError, stderr, "Failed to ensure quarantine directory {} exists with error: {}",
               folder, ensured.error());

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The time is written with six decimals, as in "1700000000.250000-Foo.app", which keeps repeated
  // quarantines of the same name apart.
  const auto name = fmt::format("{:f}-{}", now, source.path.filename().string());
  const auto moved = QuarantineMove::move(source, realFolder, name);
  if (!moved) {
    logMessage(kLogError, stderr,
               "Failed to move files for quarantine action for process {} with error: {}",
               process.pid, moved.error());
    return;
  }
  logMessage(kLogInfo, stdout, "Successfully quarantined application to {} for process {}",
             (fs::path(folder) / name).string(), process.pid);
}

}  // namespace qel
