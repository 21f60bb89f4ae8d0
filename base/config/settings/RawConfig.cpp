#include "base/config/settings/RawConfig.h"

#include "base/config/settings/JsonMembers.h"

namespace zv {
namespace {

template <typename T>
bool take(const JsonMembers::Member<T>& member, std::optional<T>& field, std::string& error) {
  if (!member) {
    error = member.error();
    return false;
  }
  field = *member;
  return true;
}

nlohmann::ordered_json guidTexts(const std::vector<Uuid>& ids) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& id : ids) list.push_back(id.uuidString());
  return list;
}

}  // namespace

std::expected<RawConfig, std::string> RawConfig::decode(const nlohmann::json& o) {
  if (!o.is_object()) return std::unexpected("The agent configuration is not a JSON object.");
  namespace M = JsonMembers;
  RawConfig c;
  std::string error;
  const bool ok =
      take(M::text(o, "baseUrl"), c.baseUrl, error) &&
      take(M::text(o, "baseUrlOverride"), c.baseUrlOverride, error) &&
      take(M::text(o, "installCode"), c.installCode, error) &&
      take(M::guid(o, "agentId"), c.agentId, error) &&
      take(M::guid(o, "platformId"), c.platformId, error) &&
      take(M::number(o, "loginProcessingDelaySeconds"), c.loginProcessingDelaySeconds, error) &&
      take(M::integer(o, "validateServerCertificate"), c.validateServerCertificate, error) &&
      take(M::text(o, "currentServerCertificateThumbprint"), c.currentServerCertificateThumbprint,
           error) &&
      take(M::number(o, "dkwImmediateTaskExecutionPollingIntervalMilliseconds"),
           c.dkwImmediateTaskExecutionPollingIntervalMilliseconds, error) &&
      take(M::number(o, "jitAdminPrivilegesOneTimeApprovalDurationSeconds"),
           c.jitAdminPrivilegesOneTimeApprovalDurationSeconds, error) &&
      take(M::guids(o, "allowedClientItemSignatureAlgorithmIds"),
           c.allowedClientItemSignatureAlgorithmIds, error) &&
      take(M::guid(o, "eventSignatureAlgorithmId"), c.eventSignatureAlgorithmId, error) &&
      take(M::guids(o, "inventoryHashAlgorithmIds"), c.inventoryHashAlgorithmIds, error) &&
      take(M::number(o, "initialRegistrationTimeMilliseconds"),
           c.initialRegistrationTimeMilliseconds, error) &&
      take(M::number(o, "registerTimeMilliseconds"), c.registerTimeMilliseconds, error) &&
      take(M::date(o, "clientItemsLastUpdated"), c.clientItemsLastUpdated, error) &&
      take(M::guids(o, "enabledPolicies"), c.enabledPolicies, error) &&
      take(M::text(o, "clientItemsDatabasePath"), c.clientItemsDatabasePath, error) &&
      take(M::boolean(o, "showMenuBarIcon"), c.showMenuBarIcon, error);
  if (!ok) return std::unexpected(error);
  return c;
}

std::expected<RawConfig, std::string> RawConfig::parse(std::string_view text) {
  auto object = nlohmann::json::parse(text, nullptr, false);
  if (object.is_discarded()) return std::unexpected("The agent configuration is not valid JSON.");
  return decode(object);
}

nlohmann::ordered_json RawConfig::encode() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  const auto put = [&](const char* key, const auto& field) {
    if (field) o[key] = *field;
  };
  const auto putGuid = [&](const char* key, const std::optional<Uuid>& field) {
    if (field) o[key] = field->uuidString();
  };
  const auto putGuids = [&](const char* key, const std::optional<std::vector<Uuid>>& field) {
    if (field) o[key] = guidTexts(*field);
  };
  put("baseUrl", baseUrl);
  put("baseUrlOverride", baseUrlOverride);
  put("installCode", installCode);
  putGuid("agentId", agentId);
  putGuid("platformId", platformId);
  put("loginProcessingDelaySeconds", loginProcessingDelaySeconds);
  put("validateServerCertificate", validateServerCertificate);
  put("currentServerCertificateThumbprint", currentServerCertificateThumbprint);
  put("dkwImmediateTaskExecutionPollingIntervalMilliseconds",
      dkwImmediateTaskExecutionPollingIntervalMilliseconds);
  put("jitAdminPrivilegesOneTimeApprovalDurationSeconds",
      jitAdminPrivilegesOneTimeApprovalDurationSeconds);
  putGuids("allowedClientItemSignatureAlgorithmIds", allowedClientItemSignatureAlgorithmIds);
  putGuid("eventSignatureAlgorithmId", eventSignatureAlgorithmId);
  putGuids("inventoryHashAlgorithmIds", inventoryHashAlgorithmIds);
  put("initialRegistrationTimeMilliseconds", initialRegistrationTimeMilliseconds);
  put("registerTimeMilliseconds", registerTimeMilliseconds);
  if (clientItemsLastUpdated)
    o["clientItemsLastUpdated"] = JsonMembers::formatInternetDate(*clientItemsLastUpdated);
  putGuids("enabledPolicies", enabledPolicies);
  put("clientItemsDatabasePath", clientItemsDatabasePath);
  put("showMenuBarIcon", showMenuBarIcon);
  return o;
}

std::string RawConfig::serialized() const { return JsonMembers::writeSettingsJson(encode()); }

}  // namespace zv
