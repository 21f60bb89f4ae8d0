#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace platform {

// The process's account of what the connections to its services hold (XpcLimits sets the
// bounds): open connections per peer user, the buffer (the bytes of messages not yet complete
// and the memory of values decoded from messages not yet handled), and the threads that read
// one connection each.
//
// The buffer is shared by every user for as long as it has room. When a connection asks for
// more than is left, the user who holds the most of it (counting what is asked) gives way: the
// asking connection is refused when that is its own user; otherwise that user's largest
// connection is closed and the room goes to the one that asked. No caller can so keep another
// user's messages from being read by filling the buffer.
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

  // What one connection holds of the buffer, given back when the account goes.
  class Account {
   public:
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Takes `bytes` more; false, taking nothing, when this connection is the one to give way
    // or was closed to make room for another.
    bool reserve(std::size_t bytes);
    void release(std::size_t bytes);
    std::size_t held() const;

    struct Private {};
    Account(Private, uid_t uid, std::function<void()> evicted)
        : uid_(uid), evicted_(std::move(evicted)) {}

   private:
    friend class XpcBudget;
    const uid_t uid_;
    // Guarded by the budget's mutex.
    const std::function<void()> evicted_;
    std::size_t held_ = 0;
    bool closed_ = false;
  };

  static XpcBudget& shared();

  // A seat for one more connection of the user, or nothing when the user holds the most.
  std::optional<Seat> seatFor(uid_t uid);
  // An account for a connection of the user; `evicted` runs (on the thread of the connection
  // that needed the room, never under the budget's lock) when the connection must give way.
  std::shared_ptr<Account> account(uid_t uid, std::function<void()> evicted);
  // A reader thread more, or nothing when the most are running.
  std::optional<Reader> reader();

  std::size_t connectionsOf(uid_t uid) const;
  std::size_t bufferedBytes() const;
  std::size_t bufferedBytesOf(uid_t uid) const;
  std::size_t readers() const;

 private:
  void leave(uid_t uid);
  void readerEnded();
  bool reserve(Account& account, std::size_t bytes);
  void release(Account& account, std::size_t bytes);
  // The largest account of the user who holds the most once `asking` holds `bytes` more: it
  // gives way.
  Account* biggestHolder(const Account& asking, std::size_t bytes) const;
  void forget(Account& account);
  // Under the lock.
  void giveBack(Account& account, std::size_t bytes);

  mutable std::mutex mutex_;
  std::map<uid_t, std::size_t> connections_;
  std::size_t buffered_ = 0;
  std::map<uid_t, std::size_t> bufferedByUser_;
  std::set<Account*> accounts_;
  std::size_t readers_ = 0;
};

}  // namespace platform
