/*
 * Keeps approval requests in memory for the development server and answers with them as JSON. A
 * new approval goes to the end of one vector; lookups, decisions and the one-time consumption then
 * find it by a linear scan. The public methods hold one mutex while they touch the vector and hand
 * out JSON copies, so no reference into it leaves the class. Nothing is written to disk, so the
 * approvals end with the store object.
 */
#include "testing/devserver/DevApprovalStore.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "testing/devserver/DevNamespaces.h"

namespace devserver {
namespace {

std::string newId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random");
  // Marks the random bytes as a version 4 UUID: a sixth byte of 0xAB becomes 0x4B, and an eighth
  // of 0xFF becomes 0xBF, counting from zero.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping. The digits are upper case, and ids
    // are later compared exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

// A missing key and a value that is not a string both read as empty text.
std::string text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string DevApprovalStore::filePathOf(const nlohmann::json& metadata) {
  const auto name = "{urn://" + std::string(zv::kDataContractHost) + "/}FilePath";
  if (!metadata.is_array()) return {};
  // The first entry with the full name wins. Without one the path is empty, and query then matches
  // approvals that were stored without a path.
  for (const auto& entry : metadata)
    if (entry.is_object() && text(entry, "Name") == name) return text(entry, "Value");
  return {};
}

nlohmann::ordered_json DevApprovalStore::answer(const Approval& approval) {
  nlohmann::ordered_json reply;
  reply["$type"] = agentNamespace("Services/Model/Registration/:ApprovalRequest");
  reply["ApprovalRequestId"] = approval.id;
  reply["ApprovalTypeId"] = approval.approvalTypeId;
  reply["UserSid"] = approval.userSid;
  reply["Status"] = approval.status;
  // The key is present even without an expiry; its value is then null.
  reply["ExpiryTime"] =
      approval.expiryTime ? nlohmann::ordered_json(*approval.expiryTime) : nlohmann::ordered_json();
  reply["Metadata"] = approval.metadata;
  return reply;
}

std::optional<nlohmann::ordered_json> DevApprovalStore::create(const nlohmann::json& request) {
  if (!request.is_object() || !request.contains("ApprovalTypeId")) return std::nullopt;
  Approval approval{newId(), text(request, "ApprovalTypeId"), text(request, "UserSid"),
                    filePathOf(request.value("Metadata", nlohmann::json::array())),
                    request.value("Metadata", nlohmann::json::array())};
  std::lock_guard lock(mutex_);
  approvals_.push_back(approval);
  return answer(approval);
}

std::optional<nlohmann::ordered_json> DevApprovalStore::query(const nlohmann::json& request) const {
  if (!request.is_object()) return std::nullopt;
  const auto type = text(request, "ApprovalTypeId");
  const auto sid = text(request, "UserSid");
  const auto path = filePathOf(request.value("Metadata", nlohmann::json::array()));
  std::lock_guard lock(mutex_);
  // Backwards, because create appends: a newer pending request hides an older approved one for the
  // same file.
  for (auto approval = approvals_.rbegin(); approval != approvals_.rend(); ++approval)
    if (approval->approvalTypeId == type && approval->userSid == sid && approval->filePath == path)
      return answer(*approval);
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> DevApprovalStore::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& approval : approvals_)
    if (approval.id == id) return answer(approval);
  return std::nullopt;
}

int DevApprovalStore::consume(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto& approval : approvals_) {
    if (approval.id != id) continue;
    // The check and the mark happen under one lock, so two calls at once cannot both get 204.
    if (approval.status != kApproved || approval.consumed) return 409;
    approval.consumed = true;
    return 204;
  }
  return 404;
}

bool DevApprovalStore::decide(const std::string& id, int status,
                              std::optional<std::string> expiryTime) {
  std::lock_guard lock(mutex_);
  for (auto& approval : approvals_) {
    if (approval.id != id) continue;
    approval.status = status;
    // Approving without an expiry clears an earlier one, while any other status without an expiry
    // keeps it.
    if (expiryTime || status == kApproved) approval.expiryTime = std::move(expiryTime);
    return true;
  }
  return false;
}

std::vector<nlohmann::ordered_json> DevApprovalStore::all() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::ordered_json> list;
  for (const auto& approval : approvals_) list.push_back(answer(approval));
  return list;
}

}  // namespace devserver
