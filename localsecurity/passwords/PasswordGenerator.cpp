/*
 * Builds random passwords by rejection: whole candidates are drawn from the joined character
 * classes until one satisfies the rules. The arguments are checked first, which is what guarantees
 * that the drawing loop can succeed. Characters are picked through uniformIndex, which turns
 * 64-bit draws from the random source into unbiased positions in the pool.
 */
#include "localsecurity/passwords/PasswordGenerator.h"

#include <string.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace zv::localsecurity {
namespace {

// The order must match the `selected` array in generateRandomPassword, since both are walked with
// one index. No character occurs in two classes, so each drawn one counts towards exactly one.
constexpr std::array<std::string_view, 4> kClasses{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", "0123456789", "~!@#$%^&*()-=+"};

// An index below `count` without modulo bias: draws in the incomplete last block are redrawn.
std::size_t uniformIndex(std::size_t count, const PasswordGenerator::RandomSource& random) {
  // `count` must not be 0, as it is a divisor; the pool is never empty here because a call with no
  // class selected has already failed. For a count of 10 the largest draw ends in 5, so the limit
  // lies 5 below it and the last 6 values are redrawn.
  const auto range = static_cast<std::uint64_t>(count);
  const auto limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  for (;;) {
    const auto draw = random();
    if (draw < limit) return static_cast<std::size_t>(draw % range);
  }
}

}  // namespace

std::string PasswordGenerator::description(Error error) {
  switch (error) {
    case Error::invalidPasswordLength:
      return "Invalid argument to generateRandomPassword: The password length must be greater "
             "than zero.";
    case Error::noCharacterClassesSelected:
      return "Invalid argument to generateRandomPassword: At least one of the character class "
             "arguments (useUppercase, useLowercase, useNumbers, useSymbols) must be true.";
    case Error::passwordLengthTooShort:
      return "Invalid argument to generateRandomPassword: The password length must be at least "
             "the number of selected character classes.";
    case Error::passwordLengthTooLong:
      return "Invalid argument to generateRandomPassword: The password length must be at most " +
             std::to_string(kMaximumPasswordLength) + ".";
  }
  return {};
}

std::uint64_t PasswordGenerator::systemRandom() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    // The call may deliver fewer bytes than asked for: after 5 of the 8, the next round asks for
    // the remaining 3. An interrupted call is simply repeated.
    const auto count = ::getrandom(bytes + got, sizeof value - got, 0);
    if (count > 0) {
      got += static_cast<std::size_t>(count);
    } else if (errno != EINTR) {
      // Without the kernel's source no password can be made safely.
      std::abort();
    }
  }
  return value;
}

std::expected<std::string, PasswordGenerator::Error> PasswordGenerator::generateRandomPassword(
    std::int64_t passwordLength, bool useUppercase, bool useLowercase, bool useNumbers,
    bool useSymbols, const RandomSource& random) {
  if (passwordLength < 1) return std::unexpected(Error::invalidPasswordLength);
  if (passwordLength > kMaximumPasswordLength) return std::unexpected(Error::passwordLengthTooLong);
  const std::array<bool, 4> selected{useUppercase, useLowercase, useNumbers, useSymbols};
  std::string pool;
  std::int64_t classCount = 0;
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    if (!selected[i]) continue;
    pool += kClasses[i];
    ++classCount;
  }
  if (classCount == 0) return std::unexpected(Error::noCharacterClassesSelected);
  if (passwordLength < classCount) return std::unexpected(Error::passwordLengthTooShort);

  const auto length = static_cast<std::size_t>(passwordLength);
  std::string password;
  // With the full length reserved, push_back never reallocates, so no partial password is left in
  // a freed buffer that the wipe below cannot reach.
  password.reserve(length);
  for (;;) {
    // A rejected attempt leaves nothing behind.
    explicit_bzero(password.data(), password.size());
    password.clear();
    std::array<bool, 4> seen{};
    for (std::size_t n = 0; n < length; ++n) {
      const char c = pool[uniformIndex(pool.size(), random)];
      password.push_back(c);
      for (std::size_t i = 0; i < kClasses.size(); ++i)
        if (kClasses[i].find(c) != std::string_view::npos) seen[i] = true;
    }
    // Rejecting whole candidates, rather than patching in a missing class, keeps all acceptable
    // passwords equally likely. It costs most at the shortest lengths: with all four classes and
    // length 4, about one attempt in fifteen passes.
    bool accepted = !useSymbols || (password.front() != '-' && password.front() != '(');
    for (std::size_t i = 0; i < kClasses.size(); ++i)
      if (selected[i] && !seen[i]) accepted = false;
    if (accepted) return password;
  }
}

}  // namespace zv::localsecurity
