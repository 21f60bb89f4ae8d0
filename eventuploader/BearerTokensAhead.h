#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zv {

// Makes the bearer tokens of a run of uploads, in order, on a thread of its own and one token
// ahead: the next file's token is signed while this file is posted, and never earlier, so each
// token's request time stays the start of its own upload give or take one post.
class BearerTokensAhead {
 public:
  using Source = std::function<std::optional<std::string>()>;

  // Throws std::system_error when no thread can be started.
  BearerTokensAhead(Source source, std::size_t count);
  ~BearerTokensAhead();
  BearerTokensAhead(const BearerTokensAhead&) = delete;
  BearerTokensAhead& operator=(const BearerTokensAhead&) = delete;

  // The next token, waiting for it when it is still being made; at most `count` calls.
  std::optional<std::string> next();

 private:
  void makeTokens(const std::stop_token& stop);

  Source source_;
  std::size_t count_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::optional<std::string>> made_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace zv
