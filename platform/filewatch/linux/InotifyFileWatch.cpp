#include "platform/filewatch/linux/InotifyFileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/filewatch/FileEvents.h"

namespace platform {
namespace {

constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::shared_ptr<FileWatchService> FileWatchService::system() {
  static const auto service = std::make_shared<InotifyFileWatchService>();
  return service;
}

std::expected<std::unique_ptr<FileWatch>, std::error_code> InotifyFileWatchService::watch(
    const std::filesystem::path& file) {
  auto opened = InotifyFileWatch::open(file);
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<FileWatch>(std::move(*opened));
}

std::expected<std::unique_ptr<InotifyFileWatch>, std::error_code> InotifyFileWatch::open(
    const std::filesystem::path& file) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(lastError());
  if (::inotify_add_watch(inotify.get(), file.c_str(), kMask) < 0)
    return std::unexpected(lastError());
  // The path's own entry too, when it is a link: a file put in the link's place changes nothing
  // in the file the link leads to, and would go unseen.
  if (::inotify_add_watch(inotify.get(), file.c_str(), kMask | IN_DONT_FOLLOW) < 0)
    return std::unexpected(lastError());
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(lastError());
  return std::unique_ptr<InotifyFileWatch>(
      new InotifyFileWatch(std::move(inotify), std::move(wake)));
}

std::uint32_t InotifyFileWatch::flagsOf(const char* buffer, std::size_t length) {
  std::uint32_t flags = 0;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
    inotify_event event;
    std::memcpy(&event, buffer + at, sizeof(event));
    if (event.mask & IN_MODIFY) flags |= FileEvents::written;
    if (event.mask & IN_ATTRIB) flags |= FileEvents::attributes;
    if (event.mask & IN_DELETE_SELF) flags |= FileEvents::deleted;
    if (event.mask & IN_MOVE_SELF) flags |= FileEvents::renamed;
    // The watch itself was taken away (its file is gone): nothing more will come of it.
    if (event.mask & IN_IGNORED) flags |= FileEvents::deleted;
    at += sizeof(inotify_event) + event.len;
  }
  return flags;
}

std::optional<std::uint32_t> InotifyFileWatch::drain() {
  alignas(inotify_event) std::array<char, 4096> buffer;
  std::uint32_t flags = 0;
  for (;;) {
    const ssize_t length = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (length > 0) {
      flags |= flagsOf(buffer.data(), static_cast<std::size_t>(length));
      continue;
    }
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 && errno == EAGAIN) return flags;
    return std::nullopt;
  }
}

std::optional<std::uint32_t> InotifyFileWatch::waitForEvents() {
  std::uint32_t flags = 0;
  bool waiting = true;
  while (!gone_) {
    std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    // Block for the first event, then gather what follows within the settling time.
    const int timeout = waiting ? -1 : static_cast<int>(kSettlingTime.count());
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) {
      gone_ = true;
      break;
    }
    if (ready == 0) return flags;
    const auto read = drain();
    if (!read) {
      gone_ = true;
      break;
    }
    flags |= *read;
    // An event for the watch alone (its removal after a delete) ends the gathering as well.
    waiting = waiting && flags == 0;
  }
  return std::nullopt;
}

void InotifyFileWatch::cancel() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
}

}  // namespace platform
