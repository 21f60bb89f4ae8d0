#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace testing_support {

// A FIFO that nobody writes to, placed where a reader expects a file. A reader that opens it
// without care waits for a writer for ever; `returnsPromptly` runs a call on another thread and
// says whether it came back in time. A call still stuck in the open is then released by
// opening the other end, so the test fails instead of hanging.
class FifoAtPath {
 public:
  explicit FifoAtPath(std::filesystem::path path);
  ~FifoAtPath();
  FifoAtPath(const FifoAtPath&) = delete;
  FifoAtPath& operator=(const FifoAtPath&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool returnsPromptly(const std::function<void()>& call,
                       std::chrono::milliseconds limit = std::chrono::seconds(3)) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
