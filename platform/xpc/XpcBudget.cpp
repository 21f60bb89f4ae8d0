/*
 * Keeps process-wide counts of connections per user, buffered bytes and reader threads, under one
 * mutex. Seats and readers are move-only tokens whose destructors give back the one unit they
 * stand for; an account holds a varying number of bytes and returns what is left when it is
 * destroyed. When the buffer lacks room, reserve weighs the users against each other and may take
 * the room from another user's largest account.
 */
#include "platform/xpc/XpcBudget.h"

#include <utility>
#include <vector>

#include "platform/xpc/XpcLimits.h"

namespace platform {

// Moving from an optional leaves it engaged, so the source is cleared explicitly; otherwise both
// seats would give back the same connection.
XpcBudget::Seat::Seat(Seat&& other) noexcept : uid_(std::exchange(other.uid_, std::nullopt)) {}

XpcBudget::Seat& XpcBudget::Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    if (uid_) XpcBudget::shared().leave(*uid_);
    uid_ = std::exchange(other.uid_, std::nullopt);
  }
  return *this;
}

XpcBudget::Seat::~Seat() {
  if (uid_) XpcBudget::shared().leave(*uid_);
}

XpcBudget::Reader::Reader(Reader&& other) noexcept : held_(std::exchange(other.held_, false)) {}

XpcBudget::Reader& XpcBudget::Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (held_) XpcBudget::shared().readerEnded();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

XpcBudget::Reader::~Reader() {
  if (held_) XpcBudget::shared().readerEnded();
}

XpcBudget& XpcBudget::shared() {
  static XpcBudget* instance = new XpcBudget();  // never destroyed: seats may go at exit
  return *instance;
}

std::optional<XpcBudget::Seat> XpcBudget::seatFor(uid_t uid) {
  const auto limit = XpcLimits::current().connectionsPerUser;
  std::lock_guard lock(mutex_);
  auto& count = connections_[uid];
  if (count >= limit) return std::nullopt;
  ++count;
  return Seat(uid);
}

void XpcBudget::leave(uid_t uid) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(uid);
  if (found == connections_.end()) return;
  // Users without connections are dropped, so the map does not grow with every uid ever seen.
  if (--found->second == 0) connections_.erase(found);
}

XpcBudget::Account::~Account() { XpcBudget::shared().forget(*this); }

bool XpcBudget::Account::reserve(std::size_t bytes) {
  return XpcBudget::shared().reserve(*this, bytes);
}

void XpcBudget::Account::release(std::size_t bytes) { XpcBudget::shared().release(*this, bytes); }

std::size_t XpcBudget::Account::held() const {
  std::lock_guard lock(XpcBudget::shared().mutex_);
  return held_;
}

std::shared_ptr<XpcBudget::Account> XpcBudget::account(uid_t uid, std::function<void()> evicted) {
  auto account = std::make_shared<Account>(Account::Private{}, uid, std::move(evicted));
  std::lock_guard lock(mutex_);
  // A raw pointer, so that the registry does not keep the account alive; its destructor takes it
  // out again.
  accounts_.insert(account.get());
  return account;
}

void XpcBudget::forget(Account& account) {
  std::lock_guard lock(mutex_);
  accounts_.erase(&account);
  giveBack(account, account.held_);
}

void XpcBudget::giveBack(Account& account, std::size_t bytes) {
  if (bytes == 0) return;
  account.held_ -= bytes;
  buffered_ -= bytes;
  if ((bufferedByUser_[account.uid_] -= bytes) == 0) bufferedByUser_.erase(account.uid_);
}

XpcBudget::Account* XpcBudget::biggestHolder(const Account& asking, std::size_t bytes) const {
  const auto own = bufferedByUser_.find(asking.uid_);
  // The asking user is weighed with the new bytes included, and another user must hold strictly
  // more. If the asker holds 40 and wants 20, a user with 60 is passed over and one with 61 is
  // chosen. Null means the asker itself must give way.
  std::size_t most = (own == bufferedByUser_.end() ? 0 : own->second) + bytes;
  std::optional<uid_t> user;
  for (const auto& [uid, held] : bufferedByUser_)
    if (uid != asking.uid_ && held > most) {
      most = held;
      user = uid;
    }
  if (!user) return nullptr;
  Account* largest = nullptr;
  for (auto* account : accounts_)
    if (account->uid_ == *user && (!largest || account->held_ > largest->held_)) largest = account;
  return largest;
}

bool XpcBudget::reserve(Account& account, std::size_t bytes) {
  const auto limit = XpcLimits::current().bufferedBytes;
  std::vector<std::function<void()>> evicted;
  {
    std::lock_guard lock(mutex_);
    if (account.closed_ || bytes > limit) return false;
    // The test above keeps limit - bytes from wrapping. With a limit of 100 and 30 asked, accounts
    // are emptied until at most 70 bytes are held, which may take several passes.
    while (buffered_ > limit - bytes) {
      Account* giving = biggestHolder(account, bytes);
      if (!giving || giving->held_ == 0) return false;
      giveBack(*giving, giving->held_);
      // Nothing resets this, so a later reserve on that account is refused.
      giving->closed_ = true;
      // Copied, because the account may be destroyed once the lock is released.
      if (giving->evicted_) evicted.push_back(giving->evicted_);
    }
    buffered_ += bytes;
    bufferedByUser_[account.uid_] += bytes;
    account.held_ += bytes;
  }
  for (const auto& close : evicted) close();
  return true;
}

void XpcBudget::release(Account& account, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped because an eviction may have taken the bytes already: an account emptied from 50 that
  // then releases 20 gives back nothing.
  giveBack(account, std::min(bytes, account.held_));
}

std::optional<XpcBudget::Reader> XpcBudget::reader() {
  const auto limit = XpcLimits::current().readerThreads;
  std::lock_guard lock(mutex_);
  if (readers_ >= limit) return std::nullopt;
  ++readers_;
  // The temporary gives up its claim when moved into the optional, so the thread is counted back
  // once.
  return Reader();
}

void XpcBudget::readerEnded() {
  std::lock_guard lock(mutex_);
  readers_ -= std::min<std::size_t>(1, readers_);
}

std::size_t XpcBudget::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

std::size_t XpcBudget::connectionsOf(uid_t uid) const {
  std::lock_guard lock(mutex_);
  const auto found = connections_.find(uid);
  return found == connections_.end() ? 0 : found->second;
}

std::size_t XpcBudget::bufferedBytes() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

std::size_t XpcBudget::bufferedBytesOf(uid_t uid) const {
  std::lock_guard lock(mutex_);
  const auto found = bufferedByUser_.find(uid);
  return found == bufferedByUser_.end() ? 0 : found->second;
}

}  // namespace platform
