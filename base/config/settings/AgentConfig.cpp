/*
 * Turns the installer's JSON file into an AgentConfig and back, and prints it for a person. load()
 * reads and parses the bytes and hands the object to decode(), which starts from the struct's
 * defaults and replaces only what the file gives. Failures come back as text that can be shown or
 * logged; a member that cannot be read rejects the whole file, so a caller gets either a full set
 * of values or none.
 */
#include "base/config/settings/AgentConfig.h"

#include "base/config/names/Constants.h"
#include "base/config/settings/JsonMembers.h"
#include "base/security/HashAlgorithm.h"
#include "base/server/signing/XmlSignatureAlgorithm.h"
#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace zv {
namespace {

// An empty list prints nothing, not even its label. Otherwise the count comes first, with "1
// element" in the singular.
void printList(std::ostream& out, const char* label, const std::vector<Uuid>& ids) {
  if (ids.empty()) return;
  out << label << ":\n  " << ids.size() << (ids.size() == 1 ? " element\n" : " elements\n");
  for (const auto& id : ids) out << "  - " << id.uuidString() << "\n";
}

std::vector<std::string> texts(const std::vector<Uuid>& ids) {
  std::vector<std::string> result;
  for (const auto& id : ids) result.push_back(id.uuidString());
  return result;
}

}  // namespace

// These functions are the member initialisers of AgentConfig, so a new object holds them before
// decode() looks at the file.
std::vector<Uuid> AgentConfig::defaultSignatureAlgorithmIds() {
  return {RsaSha1XmlSignatureAlgorithm::typeId(), RsaSha256XmlSignatureAlgorithm::typeId()};
}

Uuid AgentConfig::defaultEventSignatureAlgorithmId() {
  return RsaSha256XmlSignatureAlgorithm::typeId();
}

std::vector<Uuid> AgentConfig::defaultInventoryHashAlgorithmIds() {
  return {HashAlgorithm::md5().uuid(), HashAlgorithm::sha1().uuid(),
          HashAlgorithm::sha256().uuid()};
}

// Each JsonMembers call answers on two levels: an error, which ends the decoding, or an optional
// that is empty when the file gives no value. Members with a default are therefore assigned only
// when the optional is filled, and the optional ones are copied as they are.
std::expected<AgentConfig, std::string> AgentConfig::decode(const nlohmann::json& object) {
  if (!object.is_object()) return std::unexpected("The installer file is not a JSON object.");
  AgentConfig config;
  auto baseUrl = JsonMembers::text(object, "dkwBaseUrl");
  if (!baseUrl) return std::unexpected(baseUrl.error());
  config.dkwBaseUrl = *baseUrl;
  auto installCode = JsonMembers::text(object, "installCode");
  if (!installCode) return std::unexpected(installCode.error());
  config.installCode = *installCode;
  auto platformId = JsonMembers::guid(object, "platformId");
  if (!platformId) return std::unexpected(platformId.error());
  config.platformId = *platformId;
  auto thumbprint = JsonMembers::text(object, "currentServerCertificateThumbprint");
  if (!thumbprint) return std::unexpected(thumbprint.error());
  config.currentServerCertificateThumbprint = *thumbprint;

  auto delay = JsonMembers::integer(object, "loginProcessingDelayS");
  if (!delay) return std::unexpected(delay.error());
  if (*delay) config.loginProcessingDelaySeconds = **delay;
  auto validate = JsonMembers::integer(object, "validateServerCertificate");
  if (!validate) return std::unexpected(validate.error());
  // Stays an optional on purpose: setValues() and migrate() in AgentConfiguration keep the present
  // setting when it is empty, where a 0 would turn validation off.
  config.validateServerCertificate = *validate;
  auto polling = JsonMembers::integer(object, "dkwImmediateTaskExecutionPollingIntervalMs");
  if (!polling) return std::unexpected(polling.error());
  if (*polling) config.dkwImmediateTaskExecutionPollingIntervalMilliseconds = **polling;
  auto allowed = JsonMembers::guids(object, "allowedClientItemSignatureAlgorithmIds");
  if (!allowed) return std::unexpected(allowed.error());
  // A list in the file replaces the default list and is not added to it. An empty list is taken
  // too; the defaults return only when AgentConfiguration finds no usable ID in it.
  if (*allowed) config.allowedClientItemSignatureAlgorithmIds = **allowed;
  auto event = JsonMembers::guid(object, "eventSignatureAlgorithmId");
  if (!event) return std::unexpected(event.error());
  if (*event) config.eventSignatureAlgorithmId = **event;
  auto hashes = JsonMembers::guids(object, "inventoryHashAlgorithmIds");
  if (!hashes) return std::unexpected(hashes.error());
  if (*hashes) config.inventoryHashAlgorithmIds = **hashes;
  return config;
}

std::expected<AgentConfig, std::string> AgentConfig::load(const std::string& path) {
  auto bytes = platform::readWholeFile(platform::SystemRoot::resolve(path));
  if (!bytes) return std::unexpected("Cannot read " + path + ": " + bytes.error().message());
  // The last argument turns exceptions off: bad JSON gives a discarded value, which must be tested
  // before decode() sees it.
  auto object = nlohmann::json::parse(*bytes, nullptr, false);
  if (object.is_discarded()) return std::unexpected(path + " is not valid JSON.");
  return decode(object);
}

// Members are written in the order of these statements, because the ordered type keeps insertion
// order. Empty optionals are left out, while members with a default are always written: encoding a
// decoded "{}" gives the delay, the polling interval and the three algorithm settings.
nlohmann::ordered_json AgentConfig::encode() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (dkwBaseUrl) object["dkwBaseUrl"] = *dkwBaseUrl;
  if (installCode) object["installCode"] = *installCode;
  object["loginProcessingDelayS"] = loginProcessingDelaySeconds;
  if (validateServerCertificate) object["validateServerCertificate"] = *validateServerCertificate;
  if (platformId) object["platformId"] = platformId->uuidString();
  if (currentServerCertificateThumbprint)
    object["currentServerCertificateThumbprint"] = *currentServerCertificateThumbprint;
  object["dkwImmediateTaskExecutionPollingIntervalMs"] =
      dkwImmediateTaskExecutionPollingIntervalMilliseconds;
  object["allowedClientItemSignatureAlgorithmIds"] = texts(allowedClientItemSignatureAlgorithmIds);
  object["eventSignatureAlgorithmId"] = eventSignatureAlgorithmId.uuidString();
  object["inventoryHashAlgorithmIds"] = texts(inventoryHashAlgorithmIds);
  return object;
}

void AgentConfig::printDescription(std::ostream& out) {
  const std::string path(Constants::File::agentConfig);
  // load() resolves the path through SystemRoot itself; the heading and the errors show the
  // logical path.
  auto config = load(path);
  if (!config) {
    out << config.error() << "\n";
    return;
  }
  const auto orEmpty = [](const std::optional<std::string>& text) {
    return text ? *text : "empty";
  };
  out << "\n-- " << path << " Contents --\n";
  out << "dkwBaseUrl: " << orEmpty(config->dkwBaseUrl) << "\n";
  out << "installCode: " << orEmpty(config->installCode) << "\n";
  out << "loginProcessingDelayS: " << config->loginProcessingDelaySeconds << "\n";
  // Three outcomes: "empty" when the key is absent, "False" for 0 and "True" for any other number.
  out << "validateServerCertificate: "
      << (config->validateServerCertificate
              ? (*config->validateServerCertificate != 0 ? "True" : "False")
              : "empty")
      << "\n";
  out << "platformId: " << (config->platformId ? config->platformId->uuidString() : "empty")
      << "\n";
  out << "currentServerCertificateThumbprint: "
      << orEmpty(config->currentServerCertificateThumbprint) << "\n";
  out << "dkwImmediateTaskExecutionPollingIntervalMs: "
      << config->dkwImmediateTaskExecutionPollingIntervalMilliseconds << "\n";
  out << "eventSignatureAlgorithmId: " << config->eventSignatureAlgorithmId.uuidString() << "\n";
  printList(out, "allowedClientItemSignatureAlgorithmIds",
            config->allowedClientItemSignatureAlgorithmIds);
  printList(out, "inventoryHashAlgorithmIds", config->inventoryHashAlgorithmIds);
}

}  // namespace zv
