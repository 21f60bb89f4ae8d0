/*
 * Converts a file hash record to and from a JSON object keyed by the column names. Decoding looks
 * at the two ids, then the algorithm, then the digest, and stops at the first value it cannot
 * take, so an error describes one problem. The digest text is carried as it stands, without being
 * decoded here.
 */
#include "base/security/FileHash.h"

namespace zv {
namespace {

std::unexpected<FileHashDecodingError> wrongKind(std::string_view key) {
  return std::unexpected(FileHashDecodingError{
      "The value of \"" + std::string(key) + "\" in a file hash is not of the expected kind", {}});
}

std::unexpected<FileHashDecodingError> missing(std::string_view key) {
  return std::unexpected(
      FileHashDecodingError{"A file hash has no \"" + std::string(key) + "\" value", {}});
}

// Absent stays absent; present must be a whole number that fits.
std::expected<std::optional<std::int64_t>, FileHashDecodingError> optionalRowId(
    const nlohmann::json& json, std::string_view key) {
  const auto found = json.find(key);
  if (found == json.end()) return std::nullopt;
  // The library holds large positive integers as unsigned, and reading one as int64_t would wrap:
  // 9223372036854775808 would come out negative. The next test does not catch this, since it
  // accepts unsigned integers too.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX) return wrongKind(key);
  // A null, a string or a fractional form such as 1.0 fails here.
  if (!found->is_number_integer()) return wrongKind(key);
  return found->get<std::int64_t>();
}

}  // namespace

nlohmann::json FileHash::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  // An absent id is left out rather than written as null, which optionalRowId would reject when
  // the record is read back.
  if (id) json[Columns::id] = *id;
  if (fileItemId) json[Columns::fileItemId] = *fileItemId;
  json[Columns::algorithmId] = algorithmId.encode();
  json[Columns::hashBase64] = hashBase64;
  return json;
}

std::expected<FileHash, FileHashDecodingError> FileHash::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) {
    return std::unexpected(FileHashDecodingError{"A file hash is not a JSON object", {}});
  }
  const auto rowId = optionalRowId(json, Columns::id);
  if (!rowId) return std::unexpected(rowId.error());
  const auto itemId = optionalRowId(json, Columns::fileItemId);
  if (!itemId) return std::unexpected(itemId.error());

  const auto algorithmText = json.find(Columns::algorithmId);
  if (algorithmText == json.end()) return missing(Columns::algorithmId);
  if (!algorithmText->is_string()) return wrongKind(Columns::algorithmId);
  const auto algorithm = HashAlgorithm::decode(algorithmText->get<std::string>());
  // The cause goes along with its text, so a caller can tell an unusable algorithm from a
  // malformed record.
  if (!algorithm) {
    return std::unexpected(
        FileHashDecodingError{algorithm.error().description(), algorithm.error()});
  }

  const auto digest = json.find(Columns::hashBase64);
  if (digest == json.end()) return missing(Columns::hashBase64);
  if (!digest->is_string()) return wrongKind(Columns::hashBase64);

  FileHash record(*algorithm, digest->get<std::string>());
  record.id = *rowId;
  record.fileItemId = *itemId;
  return record;
}

}  // namespace zv
