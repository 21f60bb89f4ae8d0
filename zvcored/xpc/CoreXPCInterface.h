#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/xpc/CoreXPCProtocol.h"
#include "platform/log/Logger.h"
#include "zvcored/xpc/CoreXPCServices.h"

namespace zv {

// What the core daemon serves to the control tool, the self-service application and the
// companion daemons. It keeps no state: each call forwards to the configuration or a manager,
// every call but sendEvents as its own task, and answers exactly once. A failure is logged
// here or by the manager and answered with a neutral value, never with an error.
//
// The service threads are few and shared by every caller, the user programs' bearer tokens
// and verify codes included, so nothing that may take long runs there: work with the client
// item store or the log manager (an update, a log export) is queued on that manager's strand
// and answers from there.
class CoreXPCInterface : public CoreXPCProtocol {
 public:
  explicit CoreXPCInterface(CoreXPCServices services);

  void registerAgent(platform::XpcReply<bool> reply) override;
  void isRegistered(platform::XpcReply<bool> reply) override;
  void agentId(platform::XpcReply<Uuid> reply) override;
  void clientItemSummaries(Uuid type, std::optional<Uuid> subtype,
                           platform::XpcReply<std::vector<ClientItemSummary>> reply) override;
  void applicablePolicyCount(platform::XpcReply<std::int64_t> reply) override;
  void updateClientItems(platform::XpcReply<std::vector<ClientItemSummary>> reply) override;
  void runSchedule(Uuid clientItemId, bool record, platform::XpcReply<bool> reply) override;
  void setUrl(std::optional<std::string> url, std::optional<std::string> installCode,
              platform::XpcReply<bool> reply) override;
  void sendEvents(platform::XpcReply<bool> reply) override;
  void exportLogs(std::string url, platform::XpcReply<bool> reply) override;
  void setDiagnosticLogging(bool enabled, platform::XpcReply<bool> reply) override;
  void isDiagnosticLoggingEnabled(platform::XpcReply<bool> reply) override;
  void retrieveXML(Uuid clientItemId,
                   platform::XpcReply<std::optional<std::string>> reply) override;
  void encryptedClientPassword(Uuid clientItemId,
                               platform::XpcReply<std::optional<std::string>> reply) override;
  void clientPasswordHash(Uuid clientItemId,
                          platform::XpcReply<std::optional<std::string>> reply) override;
  void addEncryptedClientPassword(Uuid clientItemId, std::string passwordHash, std::string password,
                                  platform::XpcReply<bool> reply) override;
  // Authorization belongs to each connection (AuthorizingCoreXPC); here, both are refused.
  void authorizeRight(std::string right, std::string user, std::string password,
                      platform::XpcReply<std::string, std::int64_t> reply) override;
  void presentAuthorization(std::string token, platform::XpcReply<bool> reply) override;
  void authorizeOperation(std::string right, std::string operation, std::string user,
                          std::string password, platform::XpcReply<bool> reply) override;

 private:
  // On a service thread.
  void runTask(std::function<void()> task) const;
  // On the strand of the client item store, or of the log manager.
  void runOnClientItemStore(std::function<void()> task) const;
  void runOnLogManager(std::function<void()> task) const;
  // Looks the item up in the store only (never asks the server), and hands its command to the
  // task manager to run at once.
  static void runScheduleProcedure(const CoreXPCServices& services, const platform::Logger& logger,
                                   const Uuid& clientItemId, bool record,
                                   const platform::XpcReply<bool>& reply);
  static void updateClientItemsTask(
      const CoreXPCServices& services, const platform::Logger& logger,
      const platform::XpcReply<std::vector<ClientItemSummary>>& reply);
  // Runs the registration-triggered schedules among the updated items; fails, with the
  // failure's description, when a read or a contract fails and the update must end.
  static std::expected<void, std::string> runUpdatedRegistrationSchedules(
      const CoreXPCServices& services, const platform::Logger& logger,
      const std::vector<ClientItemSummary>& summaries);
  void readPassword(const Uuid& clientItemId, bool hash, std::string_view operation,
                    const platform::XpcReply<std::optional<std::string>>& reply) const;

  CoreXPCServices services_;
  platform::Logger logger_;
};

}  // namespace zv
