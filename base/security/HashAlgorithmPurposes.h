/*
 * Holds a set of purposes as the bits of one integer and does set operations with bit arithmetic.
 * The three named purposes use separate bits, so joining them loses nothing: signing() |
 * identification() is 1 | 4 = 5.
 */
#pragma once

#include <cstdint>

namespace zv {

// What a caller wants digests for. Every set, the empty one included, currently selects the
// same algorithms (HashAlgorithmProvider).
struct HashAlgorithmPurposes {
  std::int64_t rawValue = 0;

  static constexpr HashAlgorithmPurposes signing() { return {1}; }
  static constexpr HashAlgorithmPurposes modificationDetection() { return {2}; }
  static constexpr HashAlgorithmPurposes identification() { return {4}; }

  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr bool contains(HashAlgorithmPurposes other) const {
    // Comparing with the whole of the other set, rather than with 0, demands all its bits: 5
    // contains 4, but not 6, because 5 & 6 is only 4. The empty set is contained in every set.
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool isSubset(HashAlgorithmPurposes of) const { return of.contains(*this); }
  constexpr bool isSuperset(HashAlgorithmPurposes of) const { return contains(of); }
  constexpr void insert(HashAlgorithmPurposes other) { rawValue |= other.rawValue; }
  // Bits that are not in this set are ignored: removing 6 from 5 leaves 1.
  constexpr void remove(HashAlgorithmPurposes other) { rawValue &= ~other.rawValue; }

  friend constexpr HashAlgorithmPurposes operator|(HashAlgorithmPurposes a,
                                                   HashAlgorithmPurposes b) {
    return {a.rawValue | b.rawValue};
  }
  friend constexpr HashAlgorithmPurposes operator&(HashAlgorithmPurposes a,
                                                   HashAlgorithmPurposes b) {
    return {a.rawValue & b.rawValue};
  }
  friend constexpr HashAlgorithmPurposes operator^(HashAlgorithmPurposes a,
                                                   HashAlgorithmPurposes b) {
    // Keeps what is in exactly one of the two sets: 5 ^ 6 is 3.
    return {a.rawValue ^ b.rawValue};
  }
  friend constexpr bool operator==(HashAlgorithmPurposes, HashAlgorithmPurposes) = default;
};

}  // namespace zv
