/*
 * Keeps the two derived identifiers in one small JSON object and reads them back. Both directions
 * share path() and the key names, so renaming a key makes records already written unreadable.
 * Reading has three outcomes that callers can tell apart: no file, an error text, or a complete
 * record.
 */
#include "base/config/identity/MachineIdentityRecord.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

constexpr std::uintmax_t kMaxRecordBytes = 4096;
constexpr const char* kAgentIdentifierKey = "agentIdentifier";
constexpr const char* kSecurityIdentifierKey = "machineSecurityIdentifier";

}  // namespace

std::filesystem::path MachineIdentityRecord::path() {
  return platform::SystemRoot::resolve(kLogicalPath);
}

std::expected<std::optional<MachineIdentityRecord>, std::string> MachineIdentityRecord::read() {
  const auto file = path();
  auto text = platform::readWholeFile(
      file, {.maxBytes = kMaxRecordBytes, .followLinks = false, .trustedOwnerOnly = true});
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!text) return std::unexpected(file.string() + ": " + text.error().message());
  // With exceptions turned off, malformed text gives a discarded value. That is not an object, so
  // `member` finds nothing and the check below refuses the record.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  const auto member = [&](const char* key) -> std::optional<std::string> {
    if (!json.is_object() || !json.contains(key) || !json[key].is_string()) return std::nullopt;
    return json[key].get<std::string>();
  };
  const auto agentIdentifier = member(kAgentIdentifierKey);
  const auto parsed = agentIdentifier ? Uuid::parse(*agentIdentifier) : std::nullopt;
  const auto securityIdentifier = member(kSecurityIdentifierKey);
  // The security identifier is checked by its prefix alone; its numbers are not parsed here.
  if (!parsed || parsed->isZero() || !securityIdentifier || !securityIdentifier->starts_with("S-"))
    return std::unexpected(file.string() + ": not a machine identity record");
  return MachineIdentityRecord{*parsed, *securityIdentifier};
}

std::expected<void, std::error_code> MachineIdentityRecord::write() const {
  const auto file = path();
  std::error_code error;
  // A folder that already exists is not an error.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(error);
  nlohmann::ordered_json json;
  json[kAgentIdentifierKey] = agentIdentifier.uuidString();
  json[kSecurityIdentifierKey] = machineSecurityIdentifier;
  platform::AtomicWriteOptions options{.mode = 0644};
  // Giving a file to root takes root's rights, so a process of another user leaves the owner
  // unset.
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  return platform::writeFileAtomically(file, json.dump() + "\n", options);
}

}  // namespace zv
