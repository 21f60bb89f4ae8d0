#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "base/config/identity/AgentIdentifier.h"
#include "base/config/settings/RawConfig.h"
#include "base/config/util/ObservableProperty.h"
#include "base/config/util/Url.h"
#include "base/security/Certificate.h"
#include "base/security/HashAlgorithm.h"
#include "base/security/PrivateKey.h"
#include "base/server/signing/XmlSignatureAlgorithm.h"

namespace zv {

// The agent's settings in one process of the daemon family: the configuration file's values,
// what derives from them (REST endpoints, client item database path, task polling interval)
// and the agent's own certificate and key. All access is serialised; observers of the polling
// interval run inside the operation that changed it.
class AgentConfiguration {
 public:
  using Date = std::chrono::system_clock::time_point;

  // The process-wide instance, read from the configuration file on first use.
  static AgentConfiguration& shared();

  // Reads the file (defaults, with two log lines, when it cannot be read or is not a JSON
  // object). A member of the wrong type is logged and left at its default, the others kept; a
  // member the file does not have is logged once. A file that is there but could not be read
  // is moved aside, to "<file>.unreadable" (or
  // "…unreadable-2" and so on, never replacing one), before the first save to its path.
  AgentConfiguration(const std::string& filePath,
                     std::optional<std::string> agentDirectory = std::nullopt,
                     std::optional<std::string> certificatesDirectory = std::nullopt,
                     std::shared_ptr<const Certificate> agentCertificate = nullptr,
                     std::shared_ptr<const PrivateKey> agentPrivateKey = nullptr);
  AgentConfiguration(const RawConfig& rawConfig,
                     std::optional<std::string> agentDirectory = std::nullopt,
                     std::optional<std::string> certificatesDirectory = std::nullopt,
                     std::shared_ptr<const Certificate> agentCertificate = nullptr,
                     std::shared_ptr<const PrivateKey> agentPrivateKey = nullptr);
  AgentConfiguration(const AgentConfiguration&) = delete;
  AgentConfiguration& operator=(const AgentConfiguration&) = delete;

  // The file as it stands, without defaults: members of the wrong type are left out (and
  // given to `problems`); the install code comes from the root-only file beside it when the
  // file has none.
  static std::expected<RawConfig, std::string> load(const std::string& filePath,
                                                    RawConfig::Problems* problems = nullptr);

  // The last good configuration, kept beside the file by every save, readable by root only:
  // "agentconfiguration.lastgood.json" beside "agentconfiguration.json".
  static std::string goodCopyFileOf(const std::string& filePath);
  // The copy's text when it is root's, no link, and reads as a configuration.
  static std::expected<std::string, std::string> readGoodCopy(const std::string& filePath);
  // For the core daemon at its start, before the configuration is read: a file that is
  // rejected, names no server and no platform (defaults), or is missing while the migration
  // would start from defaults (none of `migrationInputs`, the installer's file and the legacy
  // settings, is there) is put back from its good copy when that is intact and names a server
  // or a platform, with one error line; a rejected file is kept beside it as
  // "<file>.unreadable". True when it was put back. Without such a copy nothing changes; a
  // rejected file, or a missing one whose copy is there but unusable, gets one error line
  // saying that the agent must be registered again. Of a file with members of the wrong type,
  // only those are taken from the copy where it has them of the right type; one line names those
  // it cannot give, held at their defaults but for the list of enabled policies, kept as read.
  static bool restoreFromGoodCopy(const std::string& filePath,
                                  const std::vector<std::string>& migrationInputs);

  // Derives the task polling interval and tells its observers.
  void completeSetup();

  // --- reading
  std::optional<std::string> baseUrl() const;  // the override when set, else the stored URL
  std::optional<std::string> baseUrlOverride() const;
  std::optional<std::string> installCode() const;
  std::optional<Uuid> platformId() const;
  std::optional<std::string> currentServerCertificateThumbprint() const;
  std::optional<Date> clientItemsLastUpdated() const;
  std::optional<std::string> clientItemsDatabasePath() const;
  AgentIdentifier agentId() const;
  bool showMenuBarIcon() const;
  std::vector<Uuid> enabledPolicies() const;
  double dkwImmediateTaskExecutionPollingIntervalMilliseconds() const;
  double jitAdminPrivilegesOneTimeApprovalDurationSeconds() const;
  double loginProcessingDelaySeconds() const;
  std::int64_t validateServerCertificate() const;
  double initialRegistrationTimeMilliseconds() const;
  double registerTimeMilliseconds() const;
  std::vector<XmlSignatureAlgorithmPtr> allowedClientItemSignatureAlgorithms() const;
  XmlSignatureAlgorithmPtr eventSignatureAlgorithm() const;
  std::vector<HashAlgorithm> inventoryHashAlgorithms() const;
  std::vector<Uuid> allowedClientItemSignatureAlgorithmIds() const;
  std::vector<Uuid> inventoryHashAlgorithmIds() const;
  Uuid eventSignatureAlgorithmId() const;
  double loginProcessingDelay() const { return loginProcessingDelaySeconds(); }
  double initialRegistrationTime() const { return initialRegistrationTimeMilliseconds() / 1000; }
  double registrationTime() const { return registerTimeMilliseconds() / 1000; }
  // Runs the trusted-domain check first, which may switch validation on.
  bool shouldValidateServerCertificate();
  std::optional<Url> agentEndpoint() const;
  std::optional<Url> agentLSSEndpoint() const;
  const std::string& agentDirectory() const { return agentDirectory_; }
  const std::optional<std::string>& certificatesDirectory() const { return certificatesDirectory_; }
  std::shared_ptr<const Certificate> agentCertificate() const;
  std::shared_ptr<const PrivateKey> agentPrivateKey() const;
  // Reads the certificate and key from the certificates folder again while either is missing:
  // the core daemon makes them at its first start, which may come after this process read its
  // configuration. Quiet: the caller says what is still missing.
  void loadSigningItemsIfMissing() const;
  double taskPollingInterval() const;
  // Register observers of the polling interval here (called with old and new seconds).
  [[nodiscard]] PropertyObservation observeTaskPollingInterval(
      ObservableProperty<double>::Handler handler);
  RawConfig rawConfigRepresentation() const;

  // --- updating (none of these saves)
  void updateBaseUrlOverride(std::optional<std::string> value);
  void updateInstallCode(std::optional<std::string> value);
  void updatePlatformId(std::optional<Uuid> value);
  void updateCurrentServerCertificateThumbprint(std::optional<std::string> value);
  void updateDkwImmediateTaskExecutionPollingIntervalMilliseconds(double value);
  void updateJitAdminPrivilegesOneTimeApprovalDurationSeconds(double value);
  void updateAllowedClientItemSignatureAlgorithms(std::vector<XmlSignatureAlgorithmPtr> value);
  void updateEventSignatureAlgorithm(XmlSignatureAlgorithmPtr value);
  void updateInventoryHashAlgorithms(std::vector<HashAlgorithm> value);
  void updateShowMenuBarIcon(bool value);
  void updateEnabledPolicies(std::vector<Uuid> value);
  void setLastUpdateTime(const std::vector<Date>& dates);

  // --- saving, installation and migration
  // Writes the file (mode 0644) without the install code, which goes to the root-only file
  // "installcode" beside it (mode 0600), or that file is removed when there is none; then the
  // same text to the root-only good copy, unless it names no server and no platform (defaults
  // never overwrite the copy). Anything but a file at the copy's name is moved aside first,
  // with one line; a copy that cannot be written is logged.
  std::expected<void, std::error_code> save(const std::string& filePath) const;
  // When the file is rejected (missing, unreadable, no JSON object, a member of the wrong type
  // but the list of enabled policies kept as it was read), writes it again at once from the
  // values held, keeping a rejected file aside, with one error line. True when the file was
  // rejected. A list of enabled policies that reads, where the daemon kept one it could not
  // read, is taken as the daemon's own first.
  bool rewriteIfRejected(const std::string& filePath);
  static std::string installCodeFileOf(const std::string& filePath);
  bool setUrl(std::optional<std::string> url, std::optional<std::string> installCode);
  // Removes the installer's file once its values are saved.
  bool setNewValuesOnInstall(const std::string& installerFilePath);
  // A validation value of nothing leaves the stored setting as it is.
  bool setValues(std::int64_t loginProcessingDelaySeconds,
                 std::optional<std::int64_t> validateServerCertificate);
  // True when the installer's file or the legacy settings were read, false when neither was
  // and the configuration was saved from defaults. The installer's file is removed once its
  // values are saved (the install code then lives in the root-only file only).
  std::expected<bool, std::error_code> migrate(const std::string& installerFilePath,
                                               const std::string& legacyFilePath,
                                               const std::string& configurationFilePath);

  // --- presenting
  std::optional<std::string> makeBearerToken() const;
  void printDescription(std::ostream& out) const;

  // The client item database's file name for a platform id and server URL, or nothing.
  static std::optional<std::string> clientItemsDbName(const std::optional<Uuid>& platformId,
                                                      const std::optional<std::string>& serverUrl);
  static const std::vector<std::string>& trustedDomains();

 private:
  struct LoadedFile {
    RawConfig raw;
    bool unreadable = false;  // there, but not readable as a configuration
    RawConfig::Problems problems;
  };
  static LoadedFile loadOrDefaults(const std::string& filePath);
  static void removeInstallerFile(const std::string& installerFilePath);
  AgentConfiguration(LoadedFile loaded, const std::string& filePath,
                     std::optional<std::string> agentDirectory,
                     std::optional<std::string> certificatesDirectory,
                     std::shared_ptr<const Certificate> agentCertificate,
                     std::shared_ptr<const PrivateKey> agentPrivateKey);
  std::expected<void, std::error_code> keepUnreadableFile(const std::string& filePath) const;

  struct SigningItems {
    bool succeeded = false;
    std::shared_ptr<const Certificate> certificate;
    std::shared_ptr<const PrivateKey> privateKey;
  };
  static SigningItems loadSigningItemsFromDisk(const std::optional<std::string>& directory,
                                               bool logFailures = true);
  static std::optional<Url> endpointFrom(const std::optional<std::string>& url,
                                         std::string_view path);
  static XmlSignatureAlgorithmPtr signatureAlgorithmFrom(const Uuid& id);
  static std::optional<HashAlgorithm> hashAlgorithmFrom(const Uuid& id);

  void updateServerUrlLocked();
  void setPlatformIdLocked(std::optional<Uuid> value);
  void setPollingMillisecondsLocked(double value);
  void setEnabledPoliciesLocked(std::vector<Uuid> value);
  void checkUrlAgainstTrustedDomainsLocked();
  bool saveToFixedPathLocked() const;
  void setDatabasePathLocked(const std::string& name);
  static double pollingIntervalFor(double milliseconds);

  mutable std::recursive_mutex mutex_;
  std::optional<std::string> baseUrl_;
  std::optional<std::string> baseUrlOverride_;
  std::optional<std::string> installCode_;
  std::optional<Uuid> platformId_;
  std::optional<std::string> currentServerCertificateThumbprint_;
  double pollingMilliseconds_ = 300000;
  double jitApprovalSeconds_ = 14400;
  std::vector<XmlSignatureAlgorithmPtr> allowedSignatureAlgorithms_;
  XmlSignatureAlgorithmPtr eventSignatureAlgorithm_;
  std::vector<HashAlgorithm> inventoryHashAlgorithms_;
  bool showMenuBarIcon_ = false;
  std::optional<Date> clientItemsLastUpdated_;
  std::vector<Uuid> enabledPolicies_;
  AgentIdentifier agentId_{Uuid::random()};
  std::optional<std::string> clientItemsDatabasePath_;
  double loginProcessingDelaySeconds_ = 30;
  // On unless an administrator wrote an explicit 0: the server is the agent's only authority.
  std::int64_t validateServerCertificate_ = 1;
  double initialRegistrationTimeMilliseconds_ = 60000;
  double registerTimeMilliseconds_ = 86400000;
  std::optional<Url> agentEndpoint_;
  std::optional<Url> agentLSSEndpoint_;
  std::string agentDirectory_;
  std::optional<std::string> certificatesDirectory_;
  // Filled later, under the lock, when they were not there yet (loadSigningItemsIfMissing).
  mutable std::shared_ptr<const Certificate> agentCertificate_;
  mutable std::shared_ptr<const PrivateKey> agentPrivateKey_;
  ObservableProperty<double> taskPollingInterval_{300};
  // The logical path of a file read as defaults, until it has been moved aside.
  mutable std::optional<std::string> unreadableFile_;
  // The list of enabled policies as the file had it, of the wrong type, held as the empty list:
  // saves write it as it was read, not a list enabling none over the policies in force, until
  // the daemon holds a list of its own (the policy cycle's, or one root writes into the file).
  // Any other member of the wrong type is saved at the value held.
  std::optional<nlohmann::ordered_json> enabledPoliciesAsRead_;
};

}  // namespace zv
