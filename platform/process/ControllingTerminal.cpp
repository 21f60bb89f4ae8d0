#include "platform/process/ControllingTerminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/process/ProcStat.h"

namespace platform {
namespace {

// Linux's numbering of the terminal devices (Documentation/admin-guide/devices.txt).
constexpr unsigned int kConsoleMajor = 4;
constexpr unsigned int kFirstSerialMinor = 64;
constexpr unsigned int kFirstPtyMajor = 136;
constexpr unsigned int kLastPtyMajor = 143;

unsigned int majorOf(unsigned int ttyNr) { return (ttyNr >> 8) & 0xfff; }
unsigned int minorOf(unsigned int ttyNr) { return (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00); }

// DEVNAME of the device's uevent in sysfs, for the devices the table above does not name.
std::optional<std::string> sysfsName(unsigned int major, unsigned int minor) {
  std::ifstream uevent("/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(minor) +
                       "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (!line.starts_with("DEVNAME=")) continue;
    const auto name = line.substr(8);
    // A name that climbs out of /dev is no device of ours.
    if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
    return "/dev/" + name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ControllingTerminal::devicePathForNumber(unsigned int ttyNr) {
  if (ttyNr == 0) return std::nullopt;
  const auto major = majorOf(ttyNr);
  const auto minor = minorOf(ttyNr);
  if (major >= kFirstPtyMajor && major <= kLastPtyMajor)
    return "/dev/pts/" + std::to_string((major - kFirstPtyMajor) * 256 + minor);
  if (major == kConsoleMajor)
    return minor < kFirstSerialMinor ? "/dev/tty" + std::to_string(minor)
                                     : "/dev/ttyS" + std::to_string(minor - kFirstSerialMinor);
  return sysfsName(major, minor);
}

bool ControllingTerminal::write(pid_t pid, std::string_view text) {
  if (pid <= 1) return false;
  const auto entry = readProcEntry(pid, "stat");
  if (!entry) return false;
  const auto stat = parseProcStat(*entry);
  if (!stat || stat->ttyNr == 0) return false;
  const auto path = devicePathForNumber(stat->ttyNr);
  if (!path) return false;
  const int fd = ::open(path->c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Only the terminal the process holds: a character device of that very number.
  struct stat info {};
  bool written = false;
  if (::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) &&
      ::major(info.st_rdev) == majorOf(stat->ttyNr) &&
      ::minor(info.st_rdev) == minorOf(stat->ttyNr)) {
    std::size_t done = 0;
    while (done < text.size()) {
      const auto count = ::write(fd, text.data() + done, text.size() - done);
      if (count > 0) {
        done += static_cast<std::size_t>(count);
        continue;
      }
      // EAGAIN: the terminal takes no more now; never wait for it.
      if (count < 0 && errno == EINTR) continue;
      break;
    }
    written = done == text.size();
  }
  ::close(fd);
  return written;
}

}  // namespace platform
