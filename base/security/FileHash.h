#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/security/HashAlgorithm.h"

namespace zv {

struct FileHashDecodingError {
  std::string description;
  // Set when the record named an algorithm that the agent cannot use.
  std::optional<HashAlgorithmError> algorithmError;
};

// One stored digest of a file item: a row of the file hash database's "fileHash" table, and
// an object inside the file events that cross between the daemons. Identified by `id`.
struct FileHash {
  static constexpr std::string_view tableName = "fileHash";
  struct Columns {
    static constexpr std::string_view id = "id";
    static constexpr std::string_view fileItemId = "fileItemId";
    static constexpr std::string_view algorithmId = "algorithmId";
    static constexpr std::string_view hashBase64 = "hashBase64";
  };

  FileHash(const HashAlgorithm& algorithm, std::string base64)
      : algorithmId(algorithm), hashBase64(std::move(base64)) {}
  // The same digest, detached from the rows of the source (both ids absent).
  static FileHash detached(const FileHash& source) {
    return FileHash(source.algorithmId, source.hashBase64);
  }

  std::optional<std::int64_t> id;
  std::optional<std::int64_t> fileItemId;
  HashAlgorithm algorithmId;
  std::string hashBase64;

  // The ids are written only when present; the algorithm as its upper-case GUID text.
  nlohmann::json toJson() const;
  static std::expected<FileHash, FileHashDecodingError> fromJson(const nlohmann::json& json);
};

}  // namespace zv
