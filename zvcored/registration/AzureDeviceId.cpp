/*
 * Finds the Azure device ID by looking for a certificate with a known issuer in the login
 * keychains of the directory's users. find() takes the first match from findAzureCertificate and
 * parses its common name as a UUID, since that name is itself the ID. Failures are logged and end
 * in an empty result, so a caller can tell a missing certificate from an unusable one only through
 * the log.
 */
#include "zvcored/registration/AzureDeviceId.h"

#include <system_error>

#include "base/config/identity/DirectoryRecords.h"
#include "base/config/names/Constants.h"
#include "base/security/SecurityUtilities.h"
#include "platform/keychain/KeychainServices.h"
#include "platform/log/Logger.h"

namespace zv {
namespace {

constexpr std::string_view kIssuerCommonName = "MS-Organization-Access";

const platform::Logger& azureDeviceIdLogger() {
  static const platform::Logger instance{std::string(Constants::ZVCore::bundleID), "azuredeviceid"};
  return instance;
}

// A login keychain whose folder is there; nothing otherwise.
std::shared_ptr<platform::Keychain> loginKeychain(const std::string& home) {
  auto keychain = platform::KeychainServices::shared()->loginKeychain(home);
  if (!keychain) return nullptr;
  // The error_code overload keeps a failed lookup from throwing. symlink_status does not follow a
  // final link, so a link whose target is missing still counts as existing.
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status((*keychain)->path(), error)))
    return nullptr;
  return *keychain;
}

std::optional<Certificate> findAzureCertificate() {
  for (const auto& record : DirectoryRecords::allUsers()) {
    // By macOS convention a leading underscore marks a service account, so these are passed over.
    if (record.name.starts_with('_')) continue;
    const auto home = DirectoryRecords::stringValue(record, platform::kAttributeHomeDirectory);
    if (!home) continue;
    const auto keychain = loginKeychain(*home);
    if (!keychain) {
      azureDeviceIdLogger().debug("No login keychain for user {}", record.name);
      continue;
    }
    azureDeviceIdLogger().debug("Examining keychain {}", keychain->path().string());
    auto found = SecurityUtilities::certificateWithIssuerCommonName(std::string(kIssuerCommonName),
                                                                    keychain);
    // A failed search costs only this user's keychain; the loop goes on to the next user.
    if (!found) {
      azureDeviceIdLogger().info("Error thrown during keychain search: {}",
                                 found.error().description());
      continue;
    }
    // A search that succeeds can still hold no certificate. The first one found wins, in the order
    // allUsers() gives.
    if (*found) return std::move(**found);
  }
  return std::nullopt;
}

}  // namespace

std::optional<AzureDeviceId> AzureDeviceId::find() {
  const auto certificate = findAzureCertificate();
  if (!certificate) {
    azureDeviceIdLogger().info("No Microsoft certificate with a Azure device ID was found.");
    return std::nullopt;
  }
  const auto commonName = certificate->cn();
  if (!commonName) {
    azureDeviceIdLogger().error(
        "The Microsoft certificate had no common name, so the Azure device ID could not be "
        "obtained.");
    return std::nullopt;
  }
  const auto deviceId = Uuid::parse(*commonName);
  if (!deviceId) {
    azureDeviceIdLogger().error(
        "The Microsoft certificate's common name \"{}\" was not in the form of a UUID, so the "
        "Azure device ID could not be obtained.",
        *commonName);
    return std::nullopt;
  }
  azureDeviceIdLogger().debug("Registering Azure device ID: {}", deviceId->uuidString());
  return AzureDeviceId{*deviceId};
}

}  // namespace zv
