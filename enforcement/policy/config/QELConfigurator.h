#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/config/QELCurrentConfig.h"
#include "platform/log/Logger.h"

namespace qel {

// The agent configuration file that the core daemon writes.
inline constexpr std::string_view QELDefaultAgentConfigurationPath =
    "/Library/Application Support/Velmora/Agent/agentconfiguration.json";

// The enforcement family's view of the agent configuration file. Each reload reads the file
// (a logical path, resolved through the system root) and, when it holds a JSON object, hands
// its values and the client item database it names to the current configuration, which
// rebuilds the policy set. A missing, unreadable or malformed file, or one with a member of the
// wrong JSON type, is named with its fault in one error line and changes nothing, but for a program
// that reads the client item database (root's) with nothing loaded yet: it takes the last good copy
// the core daemon keeps beside the file, with a warning saying so. Reloads run one at a time,
// whichever thread the file watcher calls them on.
class QELConfigurator {
 public:
  static QELConfigurator& sharedConfigurator();
  QELConfigurator(std::string configFilePath, QELCurrentConfig& currentConfig);
  QELConfigurator(const QELConfigurator&) = delete;
  QELConfigurator& operator=(const QELConfigurator&) = delete;

  const std::string& configFilePath() const { return configFilePath_; }
  // The object of the last successful read, and the database path it named.
  std::optional<nlohmann::json> configData() const;
  std::optional<std::string> clientItemsDbPath() const;
  QELCurrentConfig& currentConfig() const { return currentConfig_; }

  // True when the file was read and the configuration refreshed.
  bool reloadConfigData();
  // Reads the policy set again from the client item database the last read named, as its
  // change (not the configuration's) calls for; false when nothing was read yet.
  bool reloadClientItemDatabase();
  // A per-user program takes the file's values only: the client item database is root's.
  void setReadsClientItemDatabase(bool reads) { readsClientItemDatabase_ = reads; }
  void updateCachedProperties();
  void clearCachedProperties();

 private:
  // The file's object, or the line that says why it was not taken.
  std::expected<nlohmann::json, std::string> readConfigFile() const;
  std::optional<nlohmann::json> readGoodCopy() const;
  void updateCachedPropertiesLocked(
      QELCurrentConfig::Cause cause = QELCurrentConfig::Cause::configuration);

  std::string configFilePath_;
  QELCurrentConfig& currentConfig_;
  std::atomic<bool> readsClientItemDatabase_ = true;
  platform::Logger log_;
  mutable std::mutex mutex_;
  std::optional<nlohmann::json> configData_;
  std::optional<std::string> clientItemsDbPath_;
};

}  // namespace qel
