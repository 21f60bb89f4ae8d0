#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace platform::es {

// The renames the watched file systems reported lately, so that a launch whose file was moved
// while the launch waited (after its exec began, before its event was read) is judged by every
// name the file had meanwhile, the one it was started by among them. A rename concerns a launch
// when it was read after the launch queue was last read empty before that launch's event: the
// launch was not queued yet then, so every move made while it waited is among those read since.
// Older renames concern no launch still to be read and are let go of. Not for concurrent use.
class RecentRenames {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // A file or folder as the kernel identifies it in reports: its file system's id and its
  // handle (type and bytes), one after the other.
  using Object = std::string;

  struct Rename {
    Object object;
    bool folder = false;
    std::string from;  // the old path here; empty when it cannot be told
    std::string to;    // the new one
    Time readAt;
  };

  // The names of a file besides the one it has, and whether they cannot all be told.
  struct Names {
    std::vector<std::string> others;
    bool unknown = false;
  };

  explicit RecentRenames(std::size_t capacity = 4096) : capacity_(capacity) {}

  void add(Rename rename);
  // Reports read up to `at` may have been lost (the queue overflowed, or this one is full).
  void lost(Time at);
  // Renames read before `time` concern no launch still to be read.
  void forgetBefore(Time time);

  // The names the file `object`, now at `path`, had through the renames read after `since`:
  // each name it was moved from or to, and the names it had in folders moved meanwhile.
  // Unknown when reports read since then were lost, or a move of it or of a folder on its file
  // system names a place that cannot be told.
  Names namesSince(Time since, const Object& file, const std::string& path) const;

  std::size_t size() const { return renames_.size(); }

 private:
  std::size_t capacity_;
  std::deque<Rename> renames_;  // in the order read
  std::optional<Time> lostAt_;
};

// The file system id part of an object.
std::string fileSystemOf(const RecentRenames::Object& object);

}  // namespace platform::es
