#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace platform {

// The process's account of what the connections to its services hold (XpcLimits sets the
// bounds): open connections per peer user, the bytes of messages not yet complete, and the
// threads that read one connection each.
class XpcBudget {
 public:
  // One open connection of a user, given back when the seat goes.
  class Seat {
   public:
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&& other) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat();

   private:
    friend class XpcBudget;
    explicit Seat(uid_t uid) : uid_(uid) {}
    std::optional<uid_t> uid_;
  };

  // One thread reading one connection, given back when the thread ends.
  class Reader {
   public:
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

   private:
    friend class XpcBudget;
    Reader() = default;
    bool held_ = true;
  };

  static XpcBudget& shared();

  // A seat for one more connection of the user, or nothing when the user holds the most.
  std::optional<Seat> seatFor(uid_t uid);
  // Takes `bytes` more of the buffer; false, taking nothing, when that would pass the bound.
  bool reserve(std::size_t bytes);
  // A reader thread more, or nothing when the most are running.
  std::optional<Reader> reader();
  void release(std::size_t bytes);

  std::size_t connectionsOf(uid_t uid) const;
  std::size_t bufferedBytes() const;
  std::size_t readers() const;

 private:
  void leave(uid_t uid);
  void readerEnded();

  mutable std::mutex mutex_;
  std::map<uid_t, std::size_t> connections_;
  std::size_t buffered_ = 0;
  std::size_t readers_ = 0;
};

}  // namespace platform
