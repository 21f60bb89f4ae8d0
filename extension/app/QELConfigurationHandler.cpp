/*
 * Turns the watcher's flags into one of two separate reactions: the attribute bit leads to the
 * repair alone, even beside other bits, and any other value runs the three actions in order.
 */
#include "extension/app/QELConfigurationHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "enforcement/policy/log/LogMessage.h"
#include "platform/io/UniqueFd.h"

namespace qel {

QELConfigurationHandler::QELConfigurationHandler(std::filesystem::path file, Actions actions)
    : file_(std::move(file)), actions_(std::move(actions)) {}

void QELConfigurationHandler::operator()(std::uint32_t flags) const {
  if ((flags & kAttributesChanged) != 0) {
    repairOwnerAndMode();
    return;
  }
  logMessage(kLogInfo, stdout, "Config file changed, reloading.");
  // The result is not looked at: the flush follows a failed reload too.
  if (actions_.reloadConfigData) actions_.reloadConfigData();
  if (actions_.flushCache) actions_.flushCache();
  if (actions_.processPolicies) actions_.processPolicies();
}

void QELConfigurationHandler::repairOwnerAndMode() const {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO from blocking the open.
  platform::UniqueFd file(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP)
      logMessage(kLogError, stderr, "Config file {} is a link; its owner and mode are left alone.",
                 file_.string());
    return;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return;
  if (!S_ISREG(info.st_mode)) {
    logMessage(kLogError, stderr,
               "Config file {} is not a regular file; its owner and mode are left alone.",
               file_.string());
    return;
  }
  // The mask drops the file type: 0100600 gives 0600 and is repaired. A file already right is not
  // touched again.
  if (info.st_uid == 0 && info.st_gid == 0 && (info.st_mode & 0777) == 0644) return;
  logMessage(kLogDebug, stdout, "Config file permissions changed, fixing.");
  // If fchown() fails, fchmod() is skipped, so errno belongs to the call that failed.
  if (::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0644) != 0)
    logMessage(kLogError, stderr, "Could not fix the owner and mode of {}: {}", file_.string(),
               std::strerror(errno));
}

}  // namespace qel
