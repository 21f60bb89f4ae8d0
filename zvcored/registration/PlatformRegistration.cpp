/*
 * Converts the server's registration reply between its JSON form and a struct, and describes it
 * for logs. Decoding reads the two required fields first, then the policies, the optional texts
 * and the optional lists, returning the first error it meets. Absent optional fields stay absent
 * in both directions, so an omitted list and an empty one remain different.
 */
#include "zvcored/registration/PlatformRegistration.h"

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"
#include "zvcored/clientitems/WireFields.h"

namespace zv {
namespace {

constexpr std::string_view kInstanceId = "InstanceId";
constexpr std::string_view kWasRegistered = "WasRegistered";
constexpr std::string_view kApplicablePolicies = "ApplicablePolicies";
constexpr std::string_view kPrimaryUserSid = "PrimaryUserSid";
constexpr std::string_view kServerCertificates = "ServerCertificates";
constexpr std::string_view kSharedSecret = "SharedSecret";
constexpr std::string_view kServerVersion = "ServerVersion";
constexpr std::string_view kTrustedSoftwarePublishers = "TrustedSoftwarePublishers";
constexpr std::string_view kServerUrl = "ServerUrlToUseAfterRegistration";

// Three outcomes: a missing or null key gives success without a list, an array gives a list (an
// empty array an empty one), and anything else is an error. A single digest that fails to decode
// fails the whole list with its own error.
JsonFields::Result<std::optional<std::vector<ClientItemDigest>>> digests(
    const nlohmann::json& json) {
  const auto found = json.find(kApplicablePolicies);
  if (found == json.end() || found->is_null()) return std::nullopt;
  if (!found->is_array()) {
    return std::unexpected(JsonDecodingError{JsonDecodingError::Kind::WrongType,
                                             std::string(kApplicablePolicies), "an array"});
  }
  std::vector<ClientItemDigest> list;
  for (const auto& element : *found) {
    auto digest = ClientItemDigest::fromJson(element);
    if (!digest) return std::unexpected(digest.error());
    list.push_back(std::move(*digest));
  }
  return list;
}

// Leaves the key out when there is no list, rather than writing null; an empty list is still
// written as an empty array.
void putTexts(nlohmann::ordered_json& json, std::string_view key,
              const std::optional<std::vector<std::string>>& texts) {
  if (texts) json[key] = *texts;
}

// Gives the number of entries as text, or nothing for an absent list, so the description shows
// sizes instead of contents: three certificates appear as "3" and an empty list as "0".
std::optional<std::string> count(const auto& list) {
  if (!list) return std::nullopt;
  return std::to_string(list->size());
}

}  // namespace

const std::string& PlatformRegistration::typeNamespace() {
  static const std::string text = DataContract::agentNamespaceUrl(":PlatformRegistration");
  return text;
}

nlohmann::ordered_json PlatformRegistration::toJson() const {
  nlohmann::ordered_json json;
  json["$type"] = typeNamespace();
  json[kInstanceId] = instanceId.uuidString();
  json[kWasRegistered] = registered;
  if (applicablePolicies) {
    // The array is created before the loop so that an empty policy list is still written as an
    // empty array instead of vanishing.
    json[kApplicablePolicies] = nlohmann::ordered_json::array();
    for (const auto& digest : *applicablePolicies)
      json[kApplicablePolicies].push_back(digest.toJson());
  }
  if (primaryUserSid) json[kPrimaryUserSid] = *primaryUserSid;
  putTexts(json, kServerCertificates, serverCertificates);
  // The secret is written out in full here, unlike in description(), so this JSON is not a
  // substitute for the log text.
  if (sharedSecretBase64) json[kSharedSecret] = *sharedSecretBase64;
  if (serverVersion) json[kServerVersion] = *serverVersion;
  putTexts(json, kTrustedSoftwarePublishers, trustedSoftwarePublishers);
  if (postRegistrationServerUrl) json[kServerUrl] = *postRegistrationServerUrl;
  return json;
}

// Fields are filled into a local reply that is returned only after every step has succeeded, so a
// caller never sees a partly decoded one.
std::expected<PlatformRegistration, JsonDecodingError> PlatformRegistration::fromJson(
    const nlohmann::json& json) {
  PlatformRegistration reply;
  auto instanceId = JsonFields::uuid(json, kInstanceId);
  if (!instanceId) return std::unexpected(instanceId.error());
  reply.instanceId = *instanceId;
  auto registered = JsonFields::boolean(json, kWasRegistered);
  if (!registered) return std::unexpected(registered.error());
  reply.registered = *registered;
  auto policies = digests(json);
  if (!policies) return std::unexpected(policies.error());
  reply.applicablePolicies = std::move(*policies);

  // Pairs a JSON key with the member that receives it, so the four optional texts share one
  // decoding loop. The pointers refer to the local reply and are used only while it is alive; a
  // new optional text needs just another entry in the list.
  struct Text {
    std::string_view key;
    std::optional<std::string>* field;
  };
  for (const auto& [key, field] :
       {Text{kPrimaryUserSid, &reply.primaryUserSid},
        Text{kSharedSecret, &reply.sharedSecretBase64}, Text{kServerVersion, &reply.serverVersion},
        Text{kServerUrl, &reply.postRegistrationServerUrl}}) {
    auto value = WireFields::optionalString(json, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto certificates = WireFields::optionalStrings(json, kServerCertificates);
  if (!certificates) return std::unexpected(certificates.error());
  reply.serverCertificates = std::move(*certificates);
  auto publishers = WireFields::optionalStrings(json, kTrustedSoftwarePublishers);
  if (!publishers) return std::unexpected(publishers.error());
  reply.trustedSoftwarePublishers = std::move(*publishers);
  return reply;
}

// Certificates, publishers and policies appear only as counts, while the user SID, the server
// version and the server address are given as they are.
std::string PlatformRegistration::description() const {
  PropertiesDescription properties;
  properties.add("namespace", typeNamespace())
      .add("instanceId", instanceId.uuidString())
      .add("registered", registered ? "true" : "false")
      .add("applicablePolicies", count(applicablePolicies))
      .add("primaryUserSid", primaryUserSid)
      .add("serverCertificates", count(serverCertificates))
      .add("sharedSecret", sharedSecretBase64 ? "present" : "absent")
      .add("serverVersion", serverVersion)
      .add("trustedSoftwarePublishers", count(trustedSoftwarePublishers))
      .add("postRegistrationServerUrl", postRegistrationServerUrl);
  return "Platform Registration\n" + properties.text();
}

}  // namespace zv
