/*
 * Starves the process of file descriptors by lowering its soft limit and then filling what
 * remains; destruction closes the taken ones before the limit member is restored.
 */
#include "testing/support/DescriptorLimits.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace testing_support {

LowerDescriptorLimit::LowerDescriptorLimit(int more) {
  if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit lowered = before_;
  // The limit is one above the last usable number: with highest 9 and more 64 it is 73, so 72 is
  // the last. The min keeps it from rising.
  lowered.rlim_cur = std::min<rlim_t>(before_.rlim_cur, static_cast<rlim_t>(highest + more));
  lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

LowerDescriptorLimit::~LowerDescriptorLimit() {
  if (lowered_) ::setrlimit(RLIMIT_NOFILE, &before_);
}

LastDescriptors::LastDescriptors(int left) {
  if (!limit_) return;
  // open takes the lowest free number, so gaps below the highest are filled as well.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  if (static_cast<int>(taken_.size()) < left) return;
  for (int index = 0; index < left; ++index) {
    ::close(taken_.back());
    taken_.pop_back();
  }
  ready_ = true;
}

LastDescriptors::~LastDescriptors() {
  for (const int fd : taken_) ::close(fd);
}

}  // namespace testing_support
