#pragma once

#include <sys/resource.h>

#include <vector>

namespace testing_support {

// While it lives, this process can open only about `more` descriptors besides those it has.
class LowerDescriptorLimit {
 public:
  explicit LowerDescriptorLimit(int more);
  ~LowerDescriptorLimit();
  LowerDescriptorLimit(const LowerDescriptorLimit&) = delete;
  LowerDescriptorLimit& operator=(const LowerDescriptorLimit&) = delete;
  explicit operator bool() const { return lowered_; }

 private:
  rlimit before_{};
  bool lowered_ = false;
};

// While it lives, this process can open only `left` more descriptors: its limit is lowered to
// just above those it has, and every number free below it is taken but `left`.
class LastDescriptors {
 public:
  explicit LastDescriptors(int left);
  ~LastDescriptors();
  LastDescriptors(const LastDescriptors&) = delete;
  LastDescriptors& operator=(const LastDescriptors&) = delete;
  explicit operator bool() const { return ready_; }

 private:
  LowerDescriptorLimit limit_{64};
  bool ready_ = false;
  std::vector<int> taken_;
};

}  // namespace testing_support
