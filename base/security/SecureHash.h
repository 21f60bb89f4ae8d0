#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"

namespace zv {

struct SecureHashError {
  enum class Code {
    InvalidLength,
    InvalidAuthCodeLength,
    InvalidCurrentTimeBlock,
    InvalidHashData,
    InvalidHashKey,
    InvalidAuthCode,
  };
  Code code;
  int length = 0;  // for the two length errors

  std::string description() const;
  friend bool operator==(const SecureHashError&, const SecureHashError&) = default;
};

// Offline approval codes. The agent shows an authorization code (hash digits of its own
// identifier and the current five-minute time block, then a two-digit nonce); the expected
// response is the verification code, an HMAC of the code's hash part under the secret that
// the server shared at registration, written in base 36.
class SecureHash {
 public:
  using Clock = std::chrono::system_clock;
  template <typename T>
  using Result = std::expected<T, SecureHashError>;

  // The shortest code made, and so the shortest that verifies.
  static constexpr int kMinimumLength = 5;

  static Result<std::string> authCode(const Uuid& agentId, int length);
  static Result<std::string> authCode(const Uuid& agentId, int length, Clock::time_point now);

  // The 12-character verification code for an authorization code that is valid now.
  static Result<std::string> verifyCode(std::string_view secret, const Uuid& agentId,
                                        std::string_view authCode, int length);
  static Result<std::string> verifyCode(std::string_view secret, const Uuid& agentId,
                                        std::string_view authCode, int length,
                                        Clock::time_point now);

  // The code's hash part when the code (dashes ignored) belongs to the agent and the current or
  // the previous time block: a code stays valid for 5 to 10 minutes.
  static Result<std::string> verify(std::string_view authCode, const Uuid& agentId);
  static Result<std::string> verify(std::string_view authCode, const Uuid& agentId,
                                    Clock::time_point now);

  static Result<std::string> hashPart(const Uuid& agentId, Clock::time_point timeBlock,
                                      std::string_view nonce, int length);
  // HMAC-SHA-1 of the message's bytes under the key's bytes.
  static std::vector<std::uint8_t> hash(std::string_view message, std::string_view key);

  static Result<Clock::time_point> currentTimeBlock();
  // The current minute rounded to five minutes, plus ten minutes; the previous block is five
  // minutes earlier.
  static Clock::time_point currentTimeBlock(Clock::time_point now);
  static Clock::time_point previousTimeBlock(Clock::time_point now);
  // "yyyy-MM-dd HH:mm" in UTC, as blocks are hashed.
  static std::string formatTimeBlock(Clock::time_point block);

  // "00" to "98", uniformly.
  static std::string nonce();
};

}  // namespace zv
