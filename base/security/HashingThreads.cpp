#include "base/security/HashingThreads.h"

#include <pthread.h>

#include <algorithm>
#include <span>
#include <thread>

namespace zv {

HashingThreads& HashingThreads::shared() {
  // Never destroyed: its threads wait for work until the process ends.
  static auto* threads = new HashingThreads();
  return *threads;
}

std::optional<std::expected<void, std::error_code>> HashingThreads::tryFeed(
    std::vector<HashCreator>& creators, InputStream& stream, std::size_t blockSize) {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return std::nullopt;
  blockSize = std::max<std::size_t>(blockSize, 1);
  try {
    reserve(creators.size(), blockSize);
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had now: the caller hashes on its own
  }
  Job job;
  job.creators = &creators;
  job.running = creators.size();
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    ++generation_;
  }
  jobArrived_.notify_all();
  auto result = read(job, stream, blockSize);
  std::unique_lock lock(mutex_);
  job.readerWaiting = true;
  blockDone_.wait(lock, [&] { return job.running == 0; });
  job_ = nullptr;
  return result;
}

// More threads and larger blocks as callers need them; kept from then on.
void HashingThreads::reserve(std::size_t threads, std::size_t blockSize) {
  for (auto& slot : slots_)
    if (slot.size() < blockSize) slot.resize(blockSize);
  while (threads_ < threads) {
    // The job about to start is one more than what is current now, whenever the thread runs.
    std::uint64_t current = 0;
    {
      std::lock_guard lock(mutex_);
      current = generation_;
    }
    std::thread([this, index = threads_, current] {
      ::pthread_setname_np(::pthread_self(), "hashing");
      work(index, current);
    }).detach();
    ++threads_;
  }
}

void HashingThreads::work(std::size_t index, std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  for (;;) {
    jobArrived_.wait(lock, [&] { return generation_ != seen; });
    seen = generation_;
    // A job that needs fewer threads leaves the others waiting; it waits for those it needs.
    if (!job_ || index >= job_->creators->size()) continue;
    Job& job = *job_;
    feed(job, (*job.creators)[index], lock);
    if (--job.running == 0) blockDone_.notify_one();
  }
}

// Hashes each block as it is read, in order, and gives its slot back.
void HashingThreads::feed(Job& job, HashCreator& creator, std::unique_lock<std::mutex>& lock) {
  for (std::uint64_t block = 0;; ++block) {
    while (job.filled <= block && !job.ended) {
      ++job.workersWaiting;
      blockRead_.wait(lock);
      --job.workersWaiting;
    }
    if (job.failed || job.filled <= block) return;
    const std::size_t slot = block % kSlots;
    const std::span<const std::uint8_t> bytes(slots_[slot].data(), job.counts[slot]);
    lock.unlock();
    creator.update(bytes);
    lock.lock();
    if (--job.pending[slot] == 0 && job.readerWaiting) blockDone_.notify_one();
  }
}

// The caller's part: reads each block into a slot all threads are done with.
std::expected<void, std::error_code> HashingThreads::read(Job& job, InputStream& stream,
                                                          std::size_t blockSize) {
  const std::size_t width = job.creators->size();
  for (std::uint64_t block = 0;; ++block) {
    const std::size_t slot = block % kSlots;
    {
      std::unique_lock lock(mutex_);
      job.readerWaiting = true;
      blockDone_.wait(lock, [&] { return job.pending[slot] == 0; });
      job.readerWaiting = false;
    }
    const auto count = stream.read(std::span(slots_[slot].data(), blockSize));
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!count || *count == 0) {
        job.ended = true;
        job.failed = !count;
      } else {
        job.counts[slot] = *count;
        job.pending[slot] = width;
        ++job.filled;
      }
      wake = job.workersWaiting > 0 || job.ended;
    }
    if (wake) blockRead_.notify_all();
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return {};
  }
}

}  // namespace zv
