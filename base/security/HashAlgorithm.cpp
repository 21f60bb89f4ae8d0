/*
 * Maps the GUIDs that tag digests to OpenSSL digests and computes those digests piece by piece.
 * One table drives it: the GUIDs are parsed once and the digests fetched once, each into an array
 * that follows the order of the rows. Stored text passes through decode and fromId to become an
 * algorithm, makeHashCreator looks up its row and returns an initialised creator, and that creator
 * takes update calls until finalizedHash reads out the result.
 */
#include "base/security/HashAlgorithm.h"

#include <algorithm>
#include <array>

#include "base/config/util/Base64.h"
#include "platform/log/Logger.h"

namespace zv {
namespace {

struct AlgorithmEntry {
  const char* guid;
  const char* name;
  const char* digestName;  // nullptr: not implemented
};

// The order of the rows is relied on: the accessors near the end pick them by index, and
// digestNamed fetches the first five. A row without a digestName must therefore stay behind those,
// and another implemented algorithm needs the array size there raised and an entry in allCases.
constexpr std::array<AlgorithmEntry, 6> kTable{{
    {"144DBCA2-6F60-4F57-BE20-921170055F39", "MD5", "MD5"},
    {"3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF", "SHA1", "SHA1"},
    {"1A160EE1-61C1-41F2-8758-A7562E84B358", "SHA256", "SHA256"},
    {"6ACC421A-B43C-48A0-B9CA-D80DD241CF72", "SHA384", "SHA384"},
    {"43F85437-2E39-4CA5-869D-1853F0698FCB", "SHA512", "SHA512"},
    {"FBB9149B-5731-499F-8603-22F7871901F9", "Auth2", nullptr},
}};

const std::array<Uuid, kTable.size()>& tableUuids() {
  // Filled on the first call, so it is ready whichever static initialiser asks first, and the
  // language lets one thread fill it while others wait.
  static const auto uuids = [] {
    std::array<Uuid, kTable.size()> parsed;
    for (size_t i = 0; i < kTable.size(); ++i) parsed[i] = uuidLiteral(kTable[i].guid);
    return parsed;
  }();
  return uuids;
}

const AlgorithmEntry* entryFor(const Uuid& uuid) {
  for (size_t i = 0; i < kTable.size(); ++i) {
    if (tableUuids()[i] == uuid) return &kTable[i];
  }
  return nullptr;
}

// Fetched once per process: looking a digest up again for every creator would cost more than
// hashing a small input.
const EVP_MD* digestNamed(const char* name) {
  static const std::array<openssl::DigestPtr, 5> digests = [] {
    std::array<openssl::DigestPtr, 5> fetched;
    for (size_t i = 0; i < fetched.size(); ++i) {
      // A failed fetch leaves null in its slot for the life of the process; makeHashCreator then
      // returns nothing for that algorithm.
      fetched[i].reset(EVP_MD_fetch(nullptr, kTable[i].digestName, nullptr));
    }
    return fetched;
  }();
  for (size_t i = 0; i < digests.size(); ++i) {
    if (std::string_view(kTable[i].digestName) == name) return digests[i].get();
  }
  return nullptr;
}

const platform::Logger& hashAlgorithmLogger() {
  static const platform::Logger instance{"com.velmora.zv.common", "hashing"};
  return instance;
}

}  // namespace

std::string HashAlgorithmError::description() const {
  switch (code) {
    case Code::UnrecognizedIdentifier:
      return "Unrecognized hash algorithm ID " + uuid.uuidString();
    case Code::UnsupportedAlgorithm: {
      const AlgorithmEntry* entry = entryFor(uuid);
      return std::string("Unsupported hash algorithm ") + (entry ? entry->name : "<unknown>") +
             " (" + uuid.uuidString() + ")";
    }
    case Code::InvalidIdentifierText:
      return "The hash algorithm ID \"" + text + "\" is not a GUID";
  }
  return {};
}

std::string Hash::base64StringValue() const { return base64Encode(digest); }

HashCreator::HashCreator(const EVP_MD* digest) : context_(EVP_MD_CTX_new()) {
  // Both failures surface as bad_alloc, so a creator that was constructed has a context ready for
  // update.
  if (!context_ || EVP_DigestInit_ex2(context_.get(), digest, nullptr) != 1) {
    throw std::bad_alloc();
  }
}

HashCreator::HashCreator(const HashCreator& other) : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_MD_CTX_copy_ex(context_.get(), other.context_.get()) != 1) {
    throw std::bad_alloc();
  }
}

HashCreator& HashCreator::operator=(const HashCreator& other) {
  // The copy is completed before it is moved in, so if copying throws, this creator keeps its
  // former state.
  if (this != &other) *this = HashCreator(other);
  return *this;
}

void HashCreator::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

Hash HashCreator::finalizedHash() const {
  // Finalising ends a context for further updates, so it is done on a copy. A caller can feed "a",
  // take that digest, feed "b" and then take the digest of "ab".
  HashCreator copy(*this);
  Hash hash;
  // The buffer starts at the largest size OpenSSL may write and is cut to the real one afterwards,
  // 20 bytes for SHA-1.
  hash.digest.resize(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy.context_.get(), hash.digest.data(), &length);
  hash.digest.resize(length);
  return hash;
}

// The index is the row in kTable. Each accessor returns a reference to its own static value, which
// callers may keep.
#define ZV_HASH_ALGORITHM(function, index)                 \
  const HashAlgorithm& HashAlgorithm::function() {         \
    static const HashAlgorithm value(tableUuids()[index]); \
    return value;                                          \
  }
ZV_HASH_ALGORITHM(md5, 0)
ZV_HASH_ALGORITHM(sha1, 1)
ZV_HASH_ALGORITHM(sha256, 2)
ZV_HASH_ALGORITHM(sha384, 3)
ZV_HASH_ALGORITHM(sha512, 4)
ZV_HASH_ALGORITHM(authenticode2, 5)
#undef ZV_HASH_ALGORITHM

const std::vector<HashAlgorithm>& HashAlgorithm::allCases() {
  static const std::vector<HashAlgorithm> list{md5(), sha1(), sha256(), sha384(), sha512()};
  return list;
}

const std::vector<HashAlgorithm>& HashAlgorithm::unsupported() {
  static const std::vector<HashAlgorithm> list{authenticode2()};
  return list;
}

std::expected<HashAlgorithm, HashAlgorithmError> HashAlgorithm::fromId(const Uuid& id) {
  // The two lists have no GUID in common, so the Auth2 GUID gives UnsupportedAlgorithm and one
  // found in neither gives UnrecognizedIdentifier. As the constructor is private, an algorithm can
  // only carry a GUID from the table.
  const auto has = [&](const std::vector<HashAlgorithm>& list) {
    return std::ranges::any_of(list, [&](const HashAlgorithm& a) { return a.uuid_ == id; });
  };
  if (has(unsupported())) {
    return std::unexpected(
        HashAlgorithmError{HashAlgorithmError::Code::UnsupportedAlgorithm, id, {}});
  }
  if (has(allCases())) return HashAlgorithm(id);
  return std::unexpected(
      HashAlgorithmError{HashAlgorithmError::Code::UnrecognizedIdentifier, id, {}});
}

std::expected<HashAlgorithm, HashAlgorithmError> HashAlgorithm::decode(std::string_view text) {
  const auto uuid = Uuid::parse(text);
  if (!uuid) {
    return std::unexpected(HashAlgorithmError{HashAlgorithmError::Code::InvalidIdentifierText,
                                              Uuid(), std::string(text)});
  }
  return fromId(*uuid);
}

std::string HashAlgorithm::name() const {
  const AlgorithmEntry* entry = entryFor(uuid_);
  return entry ? entry->name : "<unknown>";
}

std::string HashAlgorithm::description() const { return uuid_.uuidString(); }

std::string HashAlgorithm::debugDescription() const { return name() + " (" + description() + ")"; }

std::optional<HashCreator> HashAlgorithm::makeHashCreator() const {
  const AlgorithmEntry* entry = entryFor(uuid_);
  // The digestName test keeps a null pointer from reaching digestNamed, which compares its
  // argument as text. Auth2 thus ends in the same error line as a digest that could not be
  // fetched.
  const EVP_MD* digest = entry && entry->digestName ? digestNamed(entry->digestName) : nullptr;
  if (digest == nullptr) {
    hashAlgorithmLogger().error(
        "Unrecognized hash algorithm \"{}\" passed to HashAlgorithm.makeHashMaker()", name());
    return std::nullopt;
  }
  return HashCreator(digest);
}

}  // namespace zv
