#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "enforcement/execution/jit/QELJITClock.h"
#include "enforcement/execution/jit/QELJITStore.h"

namespace jit_testing {

// Time that moves only when the test says; delayed work runs on the test's thread.
class FakeClock : public qel::QELJITClock {
 public:
  std::int64_t now() override { return now_; }
  void runAfter(std::chrono::seconds delay, std::function<void()> work) override {
    // Filed under the absolute due time: a delay of 60 at 1,000,000 gets key 1,000,060. Even a
    // delay of 0 waits for the next advance.
    pending_.emplace(now_ + delay.count(), std::move(work));
  }
  // Moves on by the seconds, running what falls due in order.
  void advance(std::int64_t seconds) {
    const auto until = now_ + seconds;
    while (!pending_.empty() && pending_.begin()->first <= until) {
      // Taken out of the queue before it runs, because the work may itself call runAfter. Anything
      // it adds that is due by the end of this advance runs in the same loop.
      auto node = pending_.extract(pending_.begin());
      // The work sees its own due time as now, not the end of the advance, so delays it starts
      // count from there.
      now_ = node.key();
      node.mapped()();
    }
    now_ = until;
  }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  std::int64_t now_ = 1'000'000;
  std::multimap<std::int64_t, std::function<void()>> pending_;
};

// Rows in memory.
class RecordingStore : public qel::QELJITStore {
 public:
  bool addManagedEntry(const std::string& user, std::int32_t pid, const std::string& group,
                       std::int64_t flags, std::int64_t timeToRemove) override {
    std::lock_guard lock(mutex_);
    if (failing) return false;
    rows_.push_back({user, pid, group, flags, timeToRemove});
    return true;
  }
  bool replaceManagedEntries(const std::string& user, std::int32_t pid, const std::string& group,
                             std::int64_t flags, std::int64_t timeToRemove) override {
    std::lock_guard lock(mutex_);
    if (failing) return false;
    // Erasing and adding under one lock means loadRows sees either the old rows or the new one.
    eraseMembership(pid, user, group);
    rows_.push_back({user, pid, group, flags, timeToRemove});
    return true;
  }
  void deleteManagedPid(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    std::erase_if(rows_, [&](const auto& row) { return row.pid == pid; });
  }
  void deleteManagedPid(std::int32_t pid, const std::string& user,
                        const std::string& group) override {
    std::lock_guard lock(mutex_);
    eraseMembership(pid, user, group);
  }
  void deleteAllManagedEntries() override {
    std::lock_guard lock(mutex_);
    rows_.clear();
  }
  std::vector<qel::QELJITStoredRow> loadRows() override {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  void setRows(std::vector<qel::QELJITStoredRow> rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
  }

  bool failing = false;

 private:
  void eraseMembership(std::int32_t pid, const std::string& user, const std::string& group) {
    std::erase_if(rows_, [&](const auto& row) {
      return row.pid == pid && row.user == user && row.group == group;
    });
  }
  std::mutex mutex_;
  std::vector<qel::QELJITStoredRow> rows_;
};

}  // namespace jit_testing
