#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/process/ProcessHandle.h"

namespace qel {

// Facts about the launch being decided on this thread that its event already carried, so that
// the process record made for it does not read them again. Set for the span of one decision by
// whoever hands the decision buffer over; a record of any other pid ignores them.
struct LaunchFacts {
  // The most bytes a decision reads of a file for its digests (2 GiB): hashing more would hold
  // the launch too long, and a digest not made is no answer (DecisionRefusal).
  static constexpr std::uint64_t kMostDigestBytes = std::uint64_t{2} << 30;

  std::int32_t pid = 0;
  std::optional<unsigned long long> startTime;  // clock ticks since boot
  // The launched file, open: the very file the kernel is about to run, valid for the decision.
  // -1 where the platform hands none over (the path is then opened instead).
  int file = -1;
  // When this decision's reading of files ends: a digest not made by then refuses the launch.
  std::optional<std::chrono::steady_clock::time_point> readUntil;
  // Other names the launched file had while its launch waited (moved meanwhile): the launch
  // must be decided alike under each of them, since it was started by one.
  std::vector<std::string> otherNames;
  // Set while the decision runs on the thread that reads launch events, which must never wait:
  // a program the decision starts would wait for that very thread to read its launch. Takes the
  // rest of the decision, from the first step that may wait (a message, the server, the user, a
  // program run by an action), and runs it on a decision thread once the callback has returned,
  // with these facts in force there. Empty on every other thread.
  std::function<void(std::function<void()>)> continueElsewhere;
  // `file` itself, shared where the platform hands it over so: the launch's file record keeps
  // it instead of a descriptor of its own.
  std::shared_ptr<const platform::UniqueFd> sharedFile;
  // The launching process, held by the pidfd its event named, where the event had one: its
  // record asks that whether its pid is still its own, and its start time need not be read.
  std::shared_ptr<const platform::ProcessHandle> process;
  // The launching process's parent's name, read when first asked for (most decisions never
  // ask); nothing where the platform hands none over.
  class ParentName;
  std::shared_ptr<ParentName> parentName;
  // When the launch stops waiting for an answer (its fallback denies it if a person's answer is
  // still due): a message asking that person is of no use after it.
  std::optional<std::chrono::steady_clock::time_point> answerBy;

  // Whether the decision of `pid` runs on this thread under facts that forbid waiting here.
  static bool mustNotWait(std::int32_t pid);

  // The facts in force on this thread, or nothing.
  static const LaunchFacts* current();

  // Puts facts in force on this thread until it ends (the earlier ones come back then).
  class Scope;
};

// A name read at its first ask, on whichever thread asks, and kept from then on. Under a mutex
// rather than a once flag, whose every first run ends in a system call to wake waiters.
class LaunchFacts::ParentName {
 public:
  explicit ParentName(std::function<std::string()> read) : read_(std::move(read)) {}
  const std::string& get() const {
    std::lock_guard lock(mutex_);
    if (read_) {
      name_ = read_();
      read_ = nullptr;
    }
    return name_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::function<std::string()> read_;
  mutable std::string name_;
};

class LaunchFacts::Scope {
 public:
  explicit Scope(LaunchFacts facts);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  LaunchFacts facts_;
  const LaunchFacts* previous_;
};

}  // namespace qel
