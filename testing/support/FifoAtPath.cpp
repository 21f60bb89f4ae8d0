/*
 * Places a FIFO at a path and times a call on a second thread, freeing the call if it blocks on
 * opening the FIFO.
 */
#include "testing/support/FifoAtPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace testing_support {

FifoAtPath::FifoAtPath(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0)
    throw std::runtime_error("cannot make a FIFO at " + path_.string());
}

FifoAtPath::~FifoAtPath() { ::unlink(path_.c_str()); }

bool FifoAtPath::returnsPromptly(const std::function<void()>& call,
                                 std::chrono::milliseconds limit) const {
  std::packaged_task<void()> task(call);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  // Taken before any writer appears, so a call that returns only after its release still counts as
  // late.
  const bool inTime = done.wait_for(limit) == std::future_status::ready;
  // A reader waiting in open() for a writer gets one, and end of file once it closes again.
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // With no reader waiting, a non-blocking open for writing fails at once with ENXIO, so this
    // side never waits and the loop tries again.
    const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  runner.join();
  return inTime;
}

}  // namespace testing_support
