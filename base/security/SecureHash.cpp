/*
 * Makes and checks short codes bound to an agent's identifier and a five-minute time block.
 * authCode() draws a two-digit nonce and puts it after digits that hashPart() derives from an
 * HMAC. verify() cuts the nonce off again, recomputes those digits for the current and the
 * previous block and returns them on a match; verifyCode() builds the response from that result
 * and the secret. The overloads without a time read the clock once and pass it on, so one call
 * works with a single moment.
 */
#include "base/security/SecureHash.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "base/security/OpenSsl.h"

namespace zv {
namespace {

using Clock = SecureHash::Clock;
using std::chrono::minutes;
using std::chrono::seconds;

// Must stay equal to the 300-second ratio in roundedMinute(), or the previous block would no
// longer line up with the block of an earlier code.
constexpr seconds kBlock{300};
constexpr size_t kVerificationCodeLength = 12;

std::unexpected<SecureHashError> failure(SecureHashError::Code code, int length = 0) {
  return std::unexpected(SecureHashError{code, length});
}

// The current minute rounded to the nearest five minutes. A whole minute is never exactly
// halfway between two blocks, so the rounding rule for halves never comes into play.
seconds roundedMinute(Clock::time_point now) {
  // Dropping the seconds first puts 12:02:59 at 12:02, which rounds to 12:00, while 12:03:00
  // rounds to 12:05.
  const auto minute = std::chrono::floor<minutes>(now).time_since_epoch();
  const auto blocks = std::chrono::round<std::chrono::duration<long long, std::ratio<300>>>(minute);
  return std::chrono::duration_cast<seconds>(blocks);
}

// Gives nothing for empty or non-decimal text. At most nine digits keep the value below
// 1,000,000,000, so the int arithmetic cannot overflow.
std::optional<int> decimalNonce(std::string_view nonce) {
  if (nonce.starts_with('+')) nonce.remove_prefix(1);
  if (nonce.empty() || nonce.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : nonce) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The 20 bytes as one little-endian number, written in base 36.
std::string base36(const std::vector<std::uint8_t>& bytes) {
  // Byte 0 is the least significant: the bytes 0, 1 are read as 256, which comes out as "74".
  openssl::BignumPtr number(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  std::string digits;
  while (number && !BN_is_zero(number.get())) {
    // BN_div_word() divides in place and returns the remainder, so digits arrive lowest first (4,
    // then 7 for 256) and need the reversal below.
    const BN_ULONG digit = BN_div_word(number.get(), 36);
    digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[digit]);
  }
  // Zero never enters the loop and would otherwise give an empty text.
  if (digits.empty()) digits = "0";
  std::ranges::reverse(digits);
  return digits;
}

}  // namespace

std::string SecureHashError::description() const {
  switch (code) {
    case Code::InvalidLength:
      return fmt::format("The length ({} is less than required.", length);
    case Code::InvalidAuthCodeLength:
      return fmt::format("The authCode length ({} is invalid.", length);
    case Code::InvalidCurrentTimeBlock:
      return "Unable to calculate current time block.";
    case Code::InvalidHashData:
      return "Unable to create hash data.";
    case Code::InvalidHashKey:
      return "Unable to create key data.";
    case Code::InvalidAuthCode:
      return "The authCode is invalid.";
  }
  return {};
}

SecureHash::Result<std::string> SecureHash::authCode(const Uuid& agentId, int length) {
  return authCode(agentId, length, Clock::now());
}

SecureHash::Result<std::string> SecureHash::authCode(const Uuid& agentId, int length,
                                                     Clock::time_point now) {
  if (length < kMinimumLength) return failure(SecureHashError::Code::InvalidLength, length);
  const std::string drawn = nonce();
  // The nonce takes two of the characters, so the minimum length of 5 leaves three hash digits.
  auto digits = hashPart(agentId, currentTimeBlock(now), drawn, length - 2);
  if (!digits) return digits;
  return *digits + drawn;
}

SecureHash::Result<std::string> SecureHash::verifyCode(std::string_view secret, const Uuid& agentId,
                                                       std::string_view authCode, int length) {
  return verifyCode(secret, agentId, authCode, length, Clock::now());
}

SecureHash::Result<std::string> SecureHash::verifyCode(std::string_view secret, const Uuid& agentId,
                                                       std::string_view authCode, int length,
                                                       Clock::time_point now) {
  // The length is only held against the minimum; how many digits are checked follows from the code
  // itself.
  if (length < kMinimumLength) return failure(SecureHashError::Code::InvalidLength, length);
  const auto digits = verify(authCode, agentId, now);
  if (!digits) return digits;
  // The message is the hash part without dashes or nonce. The digits kept are the most significant
  // ones; a very small number has fewer than 12, as no zeros are put in front.
  return base36(hash(*digits, secret)).substr(0, kVerificationCodeLength);
}

SecureHash::Result<std::string> SecureHash::verify(std::string_view authCode, const Uuid& agentId) {
  return verify(authCode, agentId, Clock::now());
}

SecureHash::Result<std::string> SecureHash::verify(std::string_view authCode, const Uuid& agentId,
                                                   Clock::time_point now) {
  std::string code(authCode);
  // Dashes go before the size check and the split, so "123-45" counts as five characters and
  // splits into "123" and "45".
  std::erase(code, '-');
  // A code shorter than any the agent makes has (nearly) no hash part to check.
  if (code.size() < static_cast<size_t>(kMinimumLength)) {
    return failure(SecureHashError::Code::InvalidAuthCodeLength, static_cast<int>(code.size()));
  }
  const std::string digits = code.substr(0, code.size() - 2);
  const std::string drawn = code.substr(code.size() - 2);
  const int length = static_cast<int>(digits.size());
  // A code made at 12:02 carries block 12:10. At 12:06 the blocks tried are 12:15 and 12:10, so it
  // still matches; from 12:08 on they are 12:20 and 12:15, and it does not.
  for (const auto block : {currentTimeBlock(now), previousTimeBlock(now)}) {
    const auto expected = hashPart(agentId, block, drawn, length);
    // This fails when the nonce is not a number, and the other block would fail the same way.
    if (!expected) return expected;
    if (*expected == digits) return digits;
  }
  return failure(SecureHashError::Code::InvalidAuthCode);
}

SecureHash::Result<std::string> SecureHash::hashPart(const Uuid& agentId,
                                                     Clock::time_point timeBlock,
                                                     std::string_view nonce, int length) {
  const std::string id = agentId.lowercaseString();
  // Both sides must build this text identically; a change to the separators, the time format or
  // the letter case of the identifier makes codes already shown fail.
  const std::string message = id + "+" + formatTimeBlock(timeBlock) + "+" + std::string(nonce);
  const auto mac = hash(message, id);
  const auto value = decimalNonce(nonce);
  if (!value) return failure(SecureHashError::Code::InvalidHashData);

  std::string digits;
  // The nonce picks the starting byte: with the 20 bytes of SHA-1, nonce 27 starts at index 7, and
  // the walk wraps from the last byte to the first. Bytes are written in decimal without padding,
  // so 7, 130 and 45 give "713045".
  for (size_t i = static_cast<size_t>(*value) % mac.size();
       digits.size() < static_cast<size_t>(std::max(length, 0)); i = (i + 1) % mac.size()) {
    digits += std::to_string(mac[i]);
  }
  // The last byte adds up to three digits and may overshoot, so the surplus is cut; a negative
  // length counts as zero.
  return digits.substr(0, static_cast<size_t>(std::max(length, 0)));
}

std::vector<std::uint8_t> SecureHash::hash(std::string_view message, std::string_view key) {
  std::vector<std::uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length);
  // The buffer has room for the largest digest; it is trimmed to the bytes written because
  // hashPart() takes its modulus from the size.
  mac.resize(length);
  return mac;
}

SecureHash::Result<Clock::time_point> SecureHash::currentTimeBlock() {
  return currentTimeBlock(Clock::now());
}

Clock::time_point SecureHash::currentTimeBlock(Clock::time_point now) {
  return Clock::time_point(roundedMinute(now) + 2 * kBlock);
}

Clock::time_point SecureHash::previousTimeBlock(Clock::time_point now) {
  // Equals what currentTimeBlock() gave five minutes before, which is how verify() accepts a code
  // from the preceding block.
  return Clock::time_point(roundedMinute(now) + kBlock);
}

std::string SecureHash::formatTimeBlock(Clock::time_point block) {
  const std::time_t time = Clock::to_time_t(block);
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  // The tm fields count years from 1900 and months from zero.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min);
}

std::string SecureHash::nonce() {
  // Each thread seeds its own generator on first use, so no lock is needed.
  static thread_local std::mt19937 generator(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, 98);
  // The padding matters because verify() takes exactly the last two characters as the nonce.
  return fmt::format("{:02}", pick(generator));
}

}  // namespace zv
