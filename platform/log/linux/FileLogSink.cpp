/*
 * Appends formatted lines to a file that is opened on the first write and moved aside when the
 * next line would pass the cap. The mutex covers the descriptor and the size, which the Locked
 * methods expect to be held.
 */
#include "platform/log/linux/FileLogSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace platform {

FileLogSink::FileLogSink(std::filesystem::path file, std::uintmax_t capBytes)
    : file_(std::move(file)), capBytes_(capBytes) {}

FileLogSink::~FileLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLogSink::openLocked() {
  if (fd_ >= 0) return true;
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  struct stat info {};
  // Counting starts from what an earlier run left, so the cap holds across restarts.
  size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
  return true;
}

void FileLogSink::rotateLocked() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  std::filesystem::rename(file_, file_.string() + ".1", ignored);
}

void FileLogSink::write(const LogRecord& record) {
  const std::string line = formatLogLine(record);
  std::lock_guard lock(mutex_);
  if (!openLocked()) return;
  // With a cap of 100, 90 bytes and a 20-byte line rotate first; an empty file takes even a line
  // of 150.
  if (size_ + line.size() > capBytes_ && size_ > 0) {
    rotateLocked();
    if (!openLocked()) return;
  }
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
  size_ += line.size();
}

}  // namespace platform
