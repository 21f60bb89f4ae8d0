#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace platform {

// The process's account of what the connections to its services hold (XpcLimits sets the
// bounds): open connections per peer user, and the bytes of messages not yet complete.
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

  static XpcBudget& shared();

  // A seat for one more connection of the user, or nothing when the user holds the most.
  std::optional<Seat> seatFor(uid_t uid);
  // Takes `bytes` more of the buffer; false, taking nothing, when that would pass the bound.
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes);

  std::size_t connectionsOf(uid_t uid) const;
  std::size_t bufferedBytes() const;

 private:
  void leave(uid_t uid);

  mutable std::mutex mutex_;
  std::map<uid_t, std::size_t> connections_;
  std::size_t buffered_ = 0;
};

}  // namespace platform
