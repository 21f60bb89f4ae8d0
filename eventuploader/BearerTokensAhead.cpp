/*
 * Hands tokens from a worker thread to the caller through a single slot guarded by a mutex: the
 * worker refills it only after the caller has emptied it, and ends after the given count or when
 * asked to stop.
 */
#include "eventuploader/BearerTokensAhead.h"

namespace zv {

BearerTokensAhead::BearerTokensAhead(Source source, std::size_t count)
    : source_(std::move(source)),
      count_(count),
      thread_([this](const std::stop_token& stop) { makeTokens(stop); }) {}

BearerTokensAhead::~BearerTokensAhead() {
  thread_.request_stop();
  thread_.join();
}

std::optional<std::string> BearerTokensAhead::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return made_.has_value(); });
  // The outer optional says whether the slot is filled, the inner one whether a token could be
  // made, so a failed token is handed on as nullopt instead of leaving the caller waiting.
  auto token = std::move(*made_);
  made_.reset();
  changed_.notify_all();
  return token;
}

void BearerTokensAhead::makeTokens(const std::stop_token& stop) {
  for (std::size_t index = 0; index < count_; ++index) {
    {
      // The previous token must have been taken: its file is now being posted.
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [this] { return !made_.has_value(); })) return;
    }
    auto token = source_();
    std::lock_guard lock(mutex_);
    made_ = std::move(token);
    changed_.notify_all();
  }
}

}  // namespace zv
