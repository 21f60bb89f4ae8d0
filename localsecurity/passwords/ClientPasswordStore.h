#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "base/config/util/Uuid.h"
#include "platform/log/Logger.h"
#include "platform/xpc/XpcError.h"

namespace zv::localsecurity {

// The passwords of client items, kept by the core daemon in its client item database: one
// encrypted password and one hash per client item. The texts are opaque here.
class ClientPasswordStore {
 public:
  virtual ~ClientPasswordStore() = default;
  // The stored encrypted password, nothing when none is stored; an error when the core daemon
  // cannot be asked.
  virtual std::expected<std::optional<std::string>, platform::XpcError> encryptedClientPassword(
      const Uuid& clientItemId) = 0;
  // The stored hash; nothing when none is stored or the core daemon cannot be asked (logged).
  virtual std::optional<std::string> clientPasswordHash(const Uuid& clientItemId) = 0;
  // Whether the core daemon stored the pair (its refusal is logged); an error when it cannot be
  // asked.
  virtual std::expected<bool, platform::XpcError> addEncryptedClientPassword(
      const Uuid& clientItemId, const std::string& passwordHash, const std::string& password) = 0;
};

// The store over the core daemon's service "com.velmora.zvcore": a new connection for every
// call, dropped after its answer. A call unanswered within the setting
// "coreDaemonCallTimeout" (30 s unless set) fails like an unreachable daemon.
class ClientPasswordManager final : public ClientPasswordStore {
 public:
  static constexpr std::string_view kTimeoutSetting = "coreDaemonCallTimeout";
  static constexpr std::chrono::seconds kDefaultTimeout{30};

  ClientPasswordManager();

  std::expected<std::optional<std::string>, platform::XpcError> encryptedClientPassword(
      const Uuid& clientItemId) override;
  std::optional<std::string> clientPasswordHash(const Uuid& clientItemId) override;
  std::expected<bool, platform::XpcError> addEncryptedClientPassword(
      const Uuid& clientItemId, const std::string& passwordHash,
      const std::string& password) override;

 private:
  platform::Logger logger_;
};

}  // namespace zv::localsecurity
