/*
 * Saves the calling thread's effective capabilities, clears the listed ones, and puts the saved
 * words back on destruction, so the value must be destroyed on the thread that made it.
 */
#include "testing/support/WithoutCapabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {
namespace {

// The raw calls work on the calling thread only, which is the point here.
bool capabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool setCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

WithoutCapabilities::WithoutCapabilities(std::initializer_list<int> lowered) {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (!capabilities(data)) return;
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  // Each word holds 32 capabilities: number 33 is bit 1 of word 1.
  for (const int capability : lowered)
    data[capability / 32].effective &= ~(1u << (capability % 32));
  lowered_ = setCapabilities(data);
}

WithoutCapabilities::~WithoutCapabilities() {
  if (!lowered_) return;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Read afresh because capset writes all three sets: the permitted and inheritable ones go back
  // as they are now.
  if (!capabilities(data)) return;
  data[0].effective = effective_[0];
  data[1].effective = effective_[1];
  setCapabilities(data);
}

}  // namespace testing_support
