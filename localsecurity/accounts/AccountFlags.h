#pragma once

#include <cstdint>
#include <initializer_list>

namespace zv::localsecurity {

// An account's flags with the values of the Windows user-account flags, as the management
// server reads them. Records carry three values: 513 for a user who may log in, 515 for a
// disabled user and 1 for every group.
struct AccountFlags {
  std::uint64_t rawValue = 0;

  static constexpr std::uint64_t script = 0x1;          // logon script; set on every record
  static constexpr std::uint64_t accountDisable = 0x2;  // the account is disabled
  static constexpr std::uint64_t normalAccount = 0x200;

  constexpr AccountFlags() = default;
  constexpr explicit AccountFlags(std::uint64_t value) : rawValue(value) {}
  constexpr AccountFlags(std::initializer_list<std::uint64_t> members) {
    for (const auto member : members) rawValue |= member;
  }

  constexpr bool contains(std::uint64_t member) const { return (rawValue & member) == member; }
  constexpr void insert(std::uint64_t member) { rawValue |= member; }
  constexpr void remove(std::uint64_t member) { rawValue &= ~member; }
  constexpr bool isSubset(AccountFlags other) const {
    return (rawValue & other.rawValue) == rawValue;
  }
  constexpr bool isSuperset(AccountFlags other) const { return other.isSubset(*this); }

  friend constexpr AccountFlags operator|(AccountFlags a, AccountFlags b) {
    return AccountFlags(a.rawValue | b.rawValue);
  }
  friend constexpr AccountFlags operator&(AccountFlags a, AccountFlags b) {
    return AccountFlags(a.rawValue & b.rawValue);
  }
  friend constexpr AccountFlags operator^(AccountFlags a, AccountFlags b) {
    return AccountFlags(a.rawValue ^ b.rawValue);
  }
  friend constexpr bool operator==(AccountFlags, AccountFlags) = default;

  static constexpr AccountFlags enabledUser() { return {normalAccount, script}; }
  static constexpr AccountFlags disabledUser() { return {normalAccount, script, accountDisable}; }
  static constexpr AccountFlags group() { return {script}; }
};

}  // namespace zv::localsecurity
