#include "platform/xpc/XpcBudget.h"

#include <utility>

#include "platform/xpc/XpcLimits.h"

namespace platform {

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
  if (--found->second == 0) connections_.erase(found);
}

bool XpcBudget::reserve(std::size_t bytes) {
  const auto limit = XpcLimits::current().bufferedBytes;
  std::lock_guard lock(mutex_);
  if (bytes > limit || buffered_ > limit - bytes) return false;
  buffered_ += bytes;
  return true;
}

void XpcBudget::release(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  buffered_ -= std::min(bytes, buffered_);
}

std::optional<XpcBudget::Reader> XpcBudget::reader() {
  const auto limit = XpcLimits::current().readerThreads;
  std::lock_guard lock(mutex_);
  if (readers_ >= limit) return std::nullopt;
  ++readers_;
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

}  // namespace platform
