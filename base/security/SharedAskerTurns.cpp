/*
 * Gives each asker one turn at a time through a non-blocking exclusive lock on a file named by its
 * uid. The folder is made and opened first, its owner and mode are read from the open descriptor,
 * and the record is opened relative to that descriptor, so the checks and the lock concern the
 * same folder. The lock lasts as long as the descriptor handed back in the attempt.
 */
#include "base/security/SharedAskerTurns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv {
namespace {

using Outcome = SharedAskerTurns::Attempt::Outcome;

SharedAskerTurns::Attempt failed(std::string why) {
  return {Outcome::failed, platform::UniqueFd(), std::move(why)};
}

// Only this program's user may reach what is inside: another user could otherwise take or hold
// an asker's turn.
bool ownAndPrivate(const struct stat& info) {
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

SharedAskerTurns::Attempt SharedAskerTurns::tryTake(uid_t asker) const {
  std::error_code ignored;
  std::filesystem::create_directories(folder_.parent_path(), ignored);
  // An existing folder is the usual case and mkdir leaves its mode alone, so the owner and mode
  // are checked below either way.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
    return failed(
        fmt::format("the folder {} cannot be made: {}", folder_.string(), std::strerror(errno)));
  const platform::UniqueFd folder(
      ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0 || !ownAndPrivate(info) ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return failed(
        fmt::format("the folder {} is not this program's user's alone", folder_.string()));
  platform::UniqueFd record(::openat(folder.get(), std::to_string(asker).c_str(),
                                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!record || ::fstat(record.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !ownAndPrivate(info))
    return failed(
        fmt::format("the record of uid {} in {} cannot be used", asker, folder_.string()));
  // The lock belongs to this opening of the file, so a second attempt within the same process gets
  // busy too.
  if (::flock(record.get(), LOCK_EX | LOCK_NB) == 0) return {Outcome::taken, std::move(record), {}};
  if (errno == EWOULDBLOCK) return {Outcome::busy, platform::UniqueFd(), {}};
  return failed(fmt::format("the record of uid {} in {} cannot be locked: {}", asker,
                            folder_.string(), std::strerror(errno)));
}

}  // namespace zv
