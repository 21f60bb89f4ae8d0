/*
 * Opens the script once, judges the opened file by its type, owner and mode, and hands the same
 * descriptor to the launcher. The path is not resolved again after the checks, so replacing the
 * file at that path cannot change what was checked.
 */
#include "extension/control/QELMaintenanceTask.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "enforcement/policy/log/LogMessage.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/DetachedProgram.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  // For log lines only: {"a b", "c"} and {"a", "b", "c"} both give "a b c".
  for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return text;
}

// Why the open file may not run as root, or nothing when it may.
const char* whyUnsafe(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_uid != 0) return "it is not owned by root";
  // Mode 0755 masked with 022 gives 0 and passes; 0775 gives 020 and is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write it";
  return nullptr;
}

}  // namespace

std::filesystem::path QELMaintenanceTask::defaultScript() {
  return platform::SystemRoot::resolve(kScriptPath);
}

bool QELMaintenanceTask::run(const std::filesystem::path& script,
                             const std::vector<std::string>& arguments) {
  // O_NONBLOCK keeps a FIFO at this path from blocking the open until a writer appears; the file
  // type check then refuses it. O_NOFOLLOW covers only the last path component.
  platform::UniqueFd file(::open(script.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    logMessage(kLogError, stderr, "Refused to run task '{}': {}", script.string(),
               std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    logMessage(kLogError, stderr, "Refused to run task '{}': {}", script.string(),
               std::strerror(errno));
    return false;
  }
  if (const char* why = whyUnsafe(info)) {
    logMessage(kLogError, stderr, "Refused to run task '{}': {}", script.string(), why);
    return false;
  }
  auto started = platform::startDetachedProgram(file.get(), script.string(), arguments);
  if (!started) {
    logMessage(kLogError, stderr, "Failed to run task with arguments '{}': {}", joined(arguments),
               started.error().message());
    return false;
  }
  // Logged at start, so it tells nothing of the script's exit status.
  logMessage(kLogInfo, stdout, "Successfully ran task with arguments '{}'.", joined(arguments));
  return true;
}

}  // namespace qel
