#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/security/HashAlgorithm.h"
#include "base/security/InputStream.h"

namespace zv {

// The threads that hash large inputs, one per algorithm, started once and kept for the process
// with their buffers, so that hashing a file costs no thread start and no fresh memory. The
// caller's thread reads the input into a ring of blocks; each thread feeds every block to its
// own creator as soon as the block is read, and a block is read again once all are done with
// it, so the slowest algorithm runs without waiting and the others catch up on their own.
// One input at a time: a second caller meanwhile is told so and hashes on its own thread.
class HashingThreads {
 public:
  static constexpr std::size_t kSlots = 4;

  static HashingThreads& shared();

  // Feeds every creator the whole stream, read in blocks of `blockSize` bytes. Nothing when the
  // threads are busy with another input; the read error when the stream failed (the creators
  // then hold part of it).
  std::optional<std::expected<void, std::error_code>> tryFeed(std::vector<HashCreator>& creators,
                                                              InputStream& stream,
                                                              std::size_t blockSize);

  HashingThreads(const HashingThreads&) = delete;
  HashingThreads& operator=(const HashingThreads&) = delete;

 private:
  struct Job {
    std::vector<HashCreator>* creators = nullptr;
    std::uint64_t filled = 0;  // blocks read so far
    bool ended = false;        // no block comes after `filled`
    bool failed = false;       // the stream failed: the rest is not hashed
    std::array<std::size_t, kSlots> counts{};
    std::array<std::size_t, kSlots> pending{};  // threads still to hash each slot's block
    std::size_t running = 0;                    // threads still on the job
    bool readerWaiting = false;
    std::size_t workersWaiting = 0;
  };

  HashingThreads() = default;
  void reserve(std::size_t threads, std::size_t blockSize);
  void work(std::size_t index, std::uint64_t seen);
  void feed(Job& job, HashCreator& creator, std::unique_lock<std::mutex>& lock);
  std::expected<void, std::error_code> read(Job& job, InputStream& stream, std::size_t blockSize);

  std::mutex busy_;  // held by the caller whose input the threads hash
  std::mutex mutex_;
  std::condition_variable jobArrived_;
  std::condition_variable blockRead_;
  std::condition_variable blockDone_;
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t threads_ = 0;  // changed only while busy_ is held
  // Changed only while busy_ is held and no thread is on a job.
  std::array<std::vector<std::uint8_t>, kSlots> slots_;
};

}  // namespace zv
