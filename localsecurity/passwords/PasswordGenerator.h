#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace zv::localsecurity {

// Random passwords for local accounts from up to four character classes, in this order:
// upper case, lower case, digits and the symbols "~!@#$%^&*()-=+". Every character of the pool
// is equally likely; every selected class occurs at least once, and a password that may hold
// symbols never begins with "-" or "(" (a tool would read it as an option or a group).
class PasswordGenerator {
 public:
  enum class Error {
    invalidPasswordLength,
    noCharacterClassesSelected,
    passwordLengthTooShort,
    passwordLengthTooLong,
  };
  static std::string description(Error error);

  // Far beyond what any account can store, and small enough to be made in a moment: a length
  // from outside never exhausts memory or holds the caller.
  static constexpr std::int64_t kMaximumPasswordLength = 65536;

  // 64 random bits per call: the system's cryptographically secure source unless a test
  // gives another.
  using RandomSource = std::function<std::uint64_t()>;
  static std::uint64_t systemRandom();

  // A length below 1 or above kMaximumPasswordLength, no class selected, and a length below the
  // number of selected classes (which no draw could satisfy) fail before anything is drawn. An
  // attempt that misses a class or begins badly is drawn again whole.
  static std::expected<std::string, Error> generateRandomPassword(
      std::int64_t passwordLength, bool useUppercase, bool useLowercase, bool useNumbers,
      bool useSymbols, const RandomSource& random = &systemRandom);
};

}  // namespace zv::localsecurity
