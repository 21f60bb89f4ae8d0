#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

// The approval requests the development server keeps: created pending with a new id, found
// again by approval type, user SID and file path, decided by tests, and consumed once.
class DevApprovalStore {
 public:
  // Server statuses.
  static constexpr int kPending = 0;
  static constexpr int kApproved = 2;
  static constexpr int kDenied = 3;
  static constexpr int kRevoked = 4;

  // The new approval's answer; nothing for a body that is no approval request.
  std::optional<nlohmann::ordered_json> create(const nlohmann::json& request);
  // The newest approval with the body's approval type, user SID and "FilePath" metadata.
  std::optional<nlohmann::ordered_json> query(const nlohmann::json& request) const;
  std::optional<nlohmann::ordered_json> find(const std::string& id) const;
  // 204 for an approved approval not consumed before, 404 for an unknown one, else 409.
  int consume(const std::string& id);
  // Decides an approval; false when it is unknown.
  bool decide(const std::string& id, int status, std::optional<std::string> expiryTime);
  std::vector<nlohmann::ordered_json> all() const;

 private:
  struct Approval {
    std::string id;
    std::string approvalTypeId;
    std::string userSid;
    std::string filePath;
    nlohmann::json metadata;
    int status = kPending;
    std::optional<std::string> expiryTime;
    bool consumed = false;
  };
  static nlohmann::ordered_json answer(const Approval& approval);
  static std::string filePathOf(const nlohmann::json& metadata);

  mutable std::mutex mutex_;
  std::vector<Approval> approvals_;
};

}  // namespace devserver
