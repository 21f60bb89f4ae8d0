#include "enforcement/policy/config/QELConfigurator.h"

#include <sys/stat.h>

#include "enforcement/policy/log/QelLogCategories.h"
#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace qel {

QELConfigurator& QELConfigurator::sharedConfigurator() {
  static auto* configurator = new QELConfigurator(std::string(QELDefaultAgentConfigurationPath),
                                                  QELCurrentConfig::sharedConfig());
  return *configurator;
}

QELConfigurator::QELConfigurator(std::string configFilePath, QELCurrentConfig& currentConfig)
    : configFilePath_(std::move(configFilePath)),
      currentConfig_(currentConfig),
      log_(qelLogger(LogCategory::configurator)) {}

std::optional<nlohmann::json> QELConfigurator::configData() const {
  std::lock_guard lock(mutex_);
  return configData_;
}

std::optional<std::string> QELConfigurator::clientItemsDbPath() const {
  std::lock_guard lock(mutex_);
  return clientItemsDbPath_;
}

bool QELConfigurator::reloadConfigData() {
  std::lock_guard lock(mutex_);
  const auto file = platform::SystemRoot::resolve(configFilePath_);
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    log_.error("Could not find configuration file at {}", configFilePath_);
    return false;
  }
  const auto text = platform::readWholeFile(file);
  if (!text) {
    log_.error("Could not read agent configuration file: {}", text.error().message());
    return false;
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    log_.error("Could not serialize agent configuration file: {}", error.what());
    return false;
  }
  if (!parsed.is_object()) {
    log_.error("Could not serialize agent configuration file: {}", "it holds no JSON object");
    return false;
  }
  configData_ = std::move(parsed);
  updateCachedPropertiesLocked();
  log_.info("Finished reloading agent configuration JSON data.");
  return true;
}

void QELConfigurator::updateCachedProperties() {
  std::lock_guard lock(mutex_);
  updateCachedPropertiesLocked();
}

void QELConfigurator::updateCachedPropertiesLocked() {
  const auto& data = configData_ ? *configData_ : nlohmann::json::object();
  const auto path = data.find("clientItemsDatabasePath");
  clientItemsDbPath_ = path != data.end() && path->is_string()
                           ? std::optional<std::string>(path->get<std::string>())
                           : std::nullopt;
  if (readsClientItemDatabase_)
    currentConfig_.reload(data, clientItemsDbPath_);
  else
    currentConfig_.reloadValues(data);
}

void QELConfigurator::clearCachedProperties() {
  std::lock_guard lock(mutex_);
  clientItemsDbPath_.reset();
  currentConfig_.clearAll();
}

}  // namespace qel
