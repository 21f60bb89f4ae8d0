/*
 * Loads the agent configuration JSON, checks it, keeps the last accepted object and passes its
 * values and database path on to the current configuration. Data flows from the file, or from the
 * good copy in its stead, into configData_, and from there through updateCachedPropertiesLocked
 * into QELCurrentConfig. One mutex covers the whole of a reload, including the policy rebuild, so
 * the getters wait while one runs.
 */
#include "enforcement/policy/config/QELConfigurator.h"

#include <sys/stat.h>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/settings/RawConfig.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace qel {

QELConfigurator& QELConfigurator::sharedConfigurator() {
  // Allocated once and not deleted, so the instance outlives static destruction and threads still
  // running at exit can use it.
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

std::expected<nlohmann::json, std::string> QELConfigurator::readConfigFile() const {
  const auto file = platform::SystemRoot::resolve(configFilePath_);
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0)
    return std::unexpected("Could not find configuration file at " + configFilePath_);
  const auto text = platform::readWholeFile(file);
  if (!text)
    return std::unexpected("Could not read agent configuration file: " + text.error().message());
  try {
    auto parsed = nlohmann::json::parse(*text);
    if (!parsed.is_object())
      return std::unexpected(
          std::string("Could not serialize agent configuration file: it holds no JSON object"));
    // A member of the wrong type would read as its default, which for the enabled policies is
    // none at all: such a file is not taken, as one that does not parse.
    zv::RawConfig::Problems problems;
    (void)zv::RawConfig::decode(parsed, &problems);
    if (const auto wrong = problems.wrongTypes(); !wrong.empty())
      return std::unexpected("Could not serialize agent configuration file: " + wrong);
    return parsed;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string("Could not serialize agent configuration file: ") +
                           error.what());
  }
}

// Read by root alone, and written by the core daemon beside the file at each save.
std::optional<nlohmann::json> QELConfigurator::readGoodCopy() const {
  auto text = zv::AgentConfiguration::readGoodCopy(configFilePath_);
  if (!text) return std::nullopt;
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool QELConfigurator::reloadConfigData() {
  std::lock_guard lock(mutex_);
  auto parsed = readConfigFile();
  if (!parsed) {
    log_.error("{}", parsed.error());
    // Started on a file that is missing or rejected, with nothing loaded: the last good copy
    // stands in until the core daemon writes the file again, rather than no policy at all.
    auto copy = !configData_ && readsClientItemDatabase_ ? readGoodCopy() : std::nullopt;
    // Nothing has been changed at this point, so a failed reload leaves the object, the database
    // path and the policy set as they were.
    if (!copy) return false;
    log_.warning(
        "The agent configuration {} is read from its last good copy {} until the core daemon "
        "writes the file again.",
        configFilePath_, zv::AgentConfiguration::goodCopyFileOf(configFilePath_));
    // Once the copy is taken configData_ is set, so a later reload that fails no longer reaches
    // for the copy.
    parsed = std::move(*copy);
  }
  configData_ = std::move(*parsed);
  updateCachedPropertiesLocked();
  log_.info("Finished reloading agent configuration JSON data.");
  return true;
}

bool QELConfigurator::reloadClientItemDatabase() {
  std::lock_guard lock(mutex_);
  // Works from the JSON object already held, without reading the file again. The cause passed on
  // makes loadPolicies refuse a store that lacks any enabled policy while a set is in force.
  if (!configData_ || !readsClientItemDatabase_) return false;
  updateCachedPropertiesLocked(QELCurrentConfig::Cause::clientItemDatabase);
  log_.info("Finished reloading the client item database {}.", clientItemsDbPath_.value_or(""));
  return true;
}

void QELConfigurator::updateCachedProperties() {
  std::lock_guard lock(mutex_);
  updateCachedPropertiesLocked();
}

// Expects mutex_ to be held: the public callers lock it, and one thread cannot lock a std::mutex
// twice.
void QELConfigurator::updateCachedPropertiesLocked(QELCurrentConfig::Cause cause) {
  // With nothing loaded an empty object stands in, which names no database, so a program that
  // reads the database ends with its policies and groups cleared.
  const auto& data = configData_ ? *configData_ : nlohmann::json::object();
  const auto path = data.find("clientItemsDatabasePath");
  clientItemsDbPath_ = path != data.end() && path->is_string()
                           ? std::optional<std::string>(path->get<std::string>())
                           : std::nullopt;
  if (readsClientItemDatabase_)
    currentConfig_.reload(data, clientItemsDbPath_, cause);
  else
    currentConfig_.reloadValues(data);
}

void QELConfigurator::clearCachedProperties() {
  std::lock_guard lock(mutex_);
  // configData_ stays, so updateCachedProperties can fill the cleared state again without a file
  // read.
  clientItemsDbPath_.reset();
  currentConfig_.clearAll();
}

}  // namespace qel
