#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/security/OpenSsl.h"

namespace zv {

// Why a GUID (or its text) cannot become a hash algorithm.
struct HashAlgorithmError {
  enum class Code {
    UnrecognizedIdentifier,  // a GUID outside the table
    UnsupportedAlgorithm,    // known, but without an implementation
    InvalidIdentifierText,   // a stored value that is not a GUID's text
  };
  Code code;
  Uuid uuid;         // for the first two codes
  std::string text;  // for the last

  std::string description() const;
};

// One finished digest.
struct Hash {
  std::vector<std::uint8_t> digest;

  // Standard Base64 with "=" completion, no line breaks.
  std::string base64StringValue() const;
  friend bool operator==(const Hash&, const Hash&) = default;
};

// An incremental digest held by value: a copy carries on independently from the same state.
class HashCreator {
 public:
  HashCreator(const HashCreator& other);
  HashCreator& operator=(const HashCreator& other);
  HashCreator(HashCreator&&) noexcept = default;
  HashCreator& operator=(HashCreator&&) noexcept = default;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the creator itself stays as it was.
  Hash finalizedHash() const;

 private:
  friend class HashAlgorithm;
  explicit HashCreator(const EVP_MD* digest);
  openssl::DigestContextPtr context_;
};

// A digest algorithm, identified by the GUID that tags every digest the agent stores or reports.
class HashAlgorithm {
 public:
  static const HashAlgorithm& md5();
  static const HashAlgorithm& sha1();
  static const HashAlgorithm& sha256();
  static const HashAlgorithm& sha384();
  static const HashAlgorithm& sha512();
  // Known to the management server but not implemented by the agent.
  static const HashAlgorithm& authenticode2();

  // The implemented algorithms, in the order every "all algorithms" list uses.
  static const std::vector<HashAlgorithm>& allCases();
  static const std::vector<HashAlgorithm>& unsupported();

  static std::expected<HashAlgorithm, HashAlgorithmError> fromId(const Uuid& id);
  // The stored form: the GUID's text in either case.
  static std::expected<HashAlgorithm, HashAlgorithmError> decode(std::string_view text);
  // The GUID's canonical upper-case text.
  std::string encode() const { return description(); }

  const Uuid& uuid() const { return uuid_; }
  std::string name() const;
  std::string description() const;
  std::string debugDescription() const;

  // A fresh creator, or nothing (with an error line) for an algorithm without implementation.
  std::optional<HashCreator> makeHashCreator() const;

  friend auto operator<=>(const HashAlgorithm&, const HashAlgorithm&) = default;

 private:
  explicit HashAlgorithm(const Uuid& uuid) : uuid_(uuid) {}
  Uuid uuid_;
};

}  // namespace zv

template <>
struct std::hash<zv::HashAlgorithm> {
  size_t operator()(const zv::HashAlgorithm& algorithm) const noexcept {
    return std::hash<zv::Uuid>()(algorithm.uuid());
  }
};
