#pragma once

#include <initializer_list>

namespace testing_support {

// Lowers capabilities in the calling thread's effective set for the life of the value, so that
// a test running as root meets what a process without them would meet (a file it may not
// read, another process it may not look into). Other threads, and the permitted set from which
// the value restores them, keep them.
class WithoutCapabilities {
 public:
  explicit WithoutCapabilities(std::initializer_list<int> capabilities);
  ~WithoutCapabilities();
  WithoutCapabilities(const WithoutCapabilities&) = delete;
  WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;

  // False when they could not be lowered (then nothing changed).
  bool lowered() const { return lowered_; }

 private:
  unsigned effective_[2] = {};
  bool lowered_ = false;
};

}  // namespace testing_support
