/*
 * Converts the agent configuration between JSON text and RawConfig, keeping whatever can be read
 * when some members cannot. parse turns text into an object and hands it to decode, which passes
 * the members one by one through a MemberReader that fills the field or records the problem. A
 * caller that supplied a Problems can then give it to logProblems. encode and serialized go the
 * other way, and the name table, decode and encode must agree on the member names.
 */
#include "base/config/settings/RawConfig.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "base/config/log/LogCategories.h"
#include "base/config/settings/JsonMembers.h"

namespace zv {
namespace {

// Used to tell unknown members from known ones, not to drive the reading. A member added to decode
// but not here would be read and still be reported as unknown.
constexpr const char* kMembers[] = {"baseUrl",
                                    "baseUrlOverride",
                                    "installCode",
                                    "agentId",
                                    "platformId",
                                    "loginProcessingDelaySeconds",
                                    "validateServerCertificate",
                                    "currentServerCertificateThumbprint",
                                    "dkwImmediateTaskExecutionPollingIntervalMilliseconds",
                                    "jitAdminPrivilegesOneTimeApprovalDurationSeconds",
                                    "allowedClientItemSignatureAlgorithmIds",
                                    "eventSignatureAlgorithmId",
                                    "inventoryHashAlgorithmIds",
                                    "initialRegistrationTimeMilliseconds",
                                    "registerTimeMilliseconds",
                                    "clientItemsLastUpdated",
                                    "enabledPolicies",
                                    "clientItemsDatabasePath",
                                    "showMenuBarIcon"};

// Built at the first call, and the language makes that first construction thread-safe.
const platform::Logger& configurationLogger() {
  static const platform::Logger instance = commonLogger(LogCategory::agentConfiguration);
  return instance;
}

enum class Kind { text, number, boolean, list };

// A number counts as one whether or not it has a fraction. So 1.5 for validateServerCertificate is
// refused by the integer reader but is not marked as a wrong type, while true is.
bool hasKind(const nlohmann::json& value, Kind kind) {
  switch (kind) {
    case Kind::text:
      return value.is_string();
    case Kind::number:
      return value.is_number();
    case Kind::boolean:
      return value.is_boolean();
    case Kind::list:
      return value.is_array();
  }
  return false;
}

// Reads one member into its field; a member that cannot be read leaves the field unset.
class MemberReader {
 public:
  // Both the object and the problems are held by reference or pointer, so they must outlive the
  // reader. A null problems means that failures are dropped silently.
  MemberReader(const nlohmann::json& object, RawConfig::Problems* problems)
      : object_(object), problems_(problems) {}

  template <typename T, typename Read>
  void operator()(Read read, const char* key, Kind kind, std::optional<T>& field) const {
    // An absent or null member is a success that holds nothing, so the field becomes unset without
    // a problem being recorded.
    auto member = read(object_, key);
    if (member) {
      field = std::move(*member);
    } else if (problems_) {
      // A read fails only for a member that is present, so at() finds it. The value is copied into
      // the record, which therefore stays valid after the parsed object is gone.
      const auto& value = object_.at(key);
      problems_->badMembers.push_back({key, member.error(), !hasKind(value, kind), value});
    }
  }

 private:
  const nlohmann::json& object_;
  RawConfig::Problems* problems_;
};

nlohmann::ordered_json guidTexts(const std::vector<Uuid>& ids) {
  // Starting from an explicit array makes an empty list come out as [] and not as null, which
  // would read back as "not set".
  auto list = nlohmann::ordered_json::array();
  for (const auto& id : ids) list.push_back(id.uuidString());
  return list;
}

}  // namespace

// The one failure is a value that is not an object. Bad members do not fail the call, so a caller
// that must know about them has to pass problems and look into it.
std::expected<RawConfig, std::string> RawConfig::decode(const nlohmann::json& o,
                                                        Problems* problems) {
  if (!o.is_object()) return std::unexpected("The agent configuration is not a JSON object.");
  namespace M = JsonMembers;
  RawConfig c;
  const MemberReader take(o, problems);
  take(M::text, "baseUrl", Kind::text, c.baseUrl);
  take(M::text, "baseUrlOverride", Kind::text, c.baseUrlOverride);
  take(M::text, "installCode", Kind::text, c.installCode);
  take(M::guid, "agentId", Kind::text, c.agentId);
  take(M::guid, "platformId", Kind::text, c.platformId);
  take(M::number, "loginProcessingDelaySeconds", Kind::number, c.loginProcessingDelaySeconds);
  take(M::integer, "validateServerCertificate", Kind::number, c.validateServerCertificate);
  take(M::text, "currentServerCertificateThumbprint", Kind::text,
       c.currentServerCertificateThumbprint);
  take(M::number, "dkwImmediateTaskExecutionPollingIntervalMilliseconds", Kind::number,
       c.dkwImmediateTaskExecutionPollingIntervalMilliseconds);
  take(M::number, "jitAdminPrivilegesOneTimeApprovalDurationSeconds", Kind::number,
       c.jitAdminPrivilegesOneTimeApprovalDurationSeconds);
  take(M::guids, "allowedClientItemSignatureAlgorithmIds", Kind::list,
       c.allowedClientItemSignatureAlgorithmIds);
  take(M::guid, "eventSignatureAlgorithmId", Kind::text, c.eventSignatureAlgorithmId);
  take(M::guids, "inventoryHashAlgorithmIds", Kind::list, c.inventoryHashAlgorithmIds);
  take(M::number, "initialRegistrationTimeMilliseconds", Kind::number,
       c.initialRegistrationTimeMilliseconds);
  take(M::number, "registerTimeMilliseconds", Kind::number, c.registerTimeMilliseconds);
  take(M::date, "clientItemsLastUpdated", Kind::text, c.clientItemsLastUpdated);
  take(M::guids, "enabledPolicies", Kind::list, c.enabledPolicies);
  take(M::text, "clientItemsDatabasePath", Kind::text, c.clientItemsDatabasePath);
  take(M::boolean, "showMenuBarIcon", Kind::boolean, c.showMenuBarIcon);
  // The search through the names is done just for callers that asked for problems; for the others
  // unknown members are passed over.
  if (problems)
    for (const auto& [name, _] : o.items())
      if (std::find(std::begin(kMembers), std::end(kMembers), name) == std::end(kMembers))
        problems->unknownMembers.push_back(name);
  return c;
}

std::expected<RawConfig, std::string> RawConfig::parse(std::string_view text, Problems* problems) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line turns into an error.
  auto object = nlohmann::json::parse(text, nullptr, false);
  if (object.is_discarded()) return std::unexpected("The agent configuration is not valid JSON.");
  return decode(object, problems);
}

// Joins the descriptions with single spaces, so "A." and "B." give "A. B.". A member of the right
// type whose value does not read, such as a text that is no GUID, is skipped.
std::string RawConfig::Problems::wrongTypes() const {
  std::string text;
  for (const auto& bad : badMembers)
    if (bad.wrongType) text += (text.empty() ? "" : " ") + bad.description;
  return text;
}

// Bad members are logged on each call, while an unknown name is logged once. The set holds names
// without the file, so a name already seen in one file is not logged again for another.
void RawConfig::logProblems(std::string_view file, const Problems& problems) {
  for (const auto& bad : problems.badMembers)
    configurationLogger().error("Agent configuration {}: {} It is left at its default.", file,
                                bad.description);
  static std::mutex mutex;
  static auto* logged = new std::set<std::string>();  // never destroyed: read at exit too
  // The set is shared by all threads of the process, so looking a name up and adding it must
  // happen under one lock. insert reports true in second just for a new name.
  std::lock_guard lock(mutex);
  for (const auto& name : problems.unknownMembers)
    if (logged->insert(name).second)
      configurationLogger().warning(
          "Agent configuration {}: the member \"{}\" is not one the agent knows; it is ignored.",
          file, name);
}

nlohmann::ordered_json RawConfig::encode() const {
  // The ordered type keeps members in the order they are added, so the order of the calls below is
  // the order in the written file.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Serves the fields whose types the JSON library converts by itself. GUIDs, lists of GUIDs and
  // the date need a text form first and go through their own steps.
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
  // The text holds whole seconds, so a time with a fraction does not compare equal after being
  // written and read back.
  if (clientItemsLastUpdated)
    o["clientItemsLastUpdated"] = JsonMembers::formatInternetDate(*clientItemsLastUpdated);
  putGuids("enabledPolicies", enabledPolicies);
  put("clientItemsDatabasePath", clientItemsDatabasePath);
  put("showMenuBarIcon", showMenuBarIcon);
  return o;
}

std::string RawConfig::serialized() const { return JsonMembers::writeSettingsJson(encode()); }

}  // namespace zv
