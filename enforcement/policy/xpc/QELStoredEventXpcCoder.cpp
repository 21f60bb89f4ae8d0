/*
 * Translates stored events and authenticator configurations to JSON objects and back. Encoding
 * leaves out each empty optional, and decoding reads a missing or null key as empty, so gaps
 * survive the trip. Decoding goes through KeyReader, which checks the kind of each value; the
 * first refusal ends the decode and no half-filled record is returned. An event's configuration is
 * coded by the configuration's own coder. The key names are written out in both directions, so a
 * field added or renamed must be changed in encode and decode together.
 */
#include "enforcement/policy/xpc/QELStoredEventXpcCoder.h"

#include "base/security/SecurityUtilities.h"

namespace platform {
namespace {

// Marks a binary value as a UUID, which keeps it apart from other binary data that happens to be
// 16 bytes long.
constexpr std::uint8_t kUuidSubtype = 1;

// Reads one key of a coded record into a field, refusing a value of another kind.
class KeyReader {
 public:
  // Keeps a reference and no copy, so the JSON object must outlive the reader and the pointers
  // that find returns.
  explicit KeyReader(const nlohmann::json& object) : object_(object) {}

  // A key set to null counts as missing. The caller must have made sure that the value is an
  // object.
  const nlohmann::json* find(const char* key) const {
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
  }

  // Leaves the field as it was when the key is missing, and also when the value is refused.
  // Booleans and fractions are refused: neither true nor 3.0 is taken as a whole number.
  template <typename T>
  std::expected<void, XpcError> integer(const char* key, std::optional<T>& field) const {
    const auto* value = find(key);
    if (!value) return {};
    if (!value->is_number_integer()) return refused(key, "a number");
    // The range is that of the field's own type, so a number too large for a 32-bit field is
    // refused and not cut down to fit.
    const auto number = xpcWholeNumber<T>(*value);
    if (!number) return refused(key, "a number in range");
    field = *number;
    return {};
  }

  std::expected<void, XpcError> flag(const char* key, std::optional<bool>& field) const {
    const auto* value = find(key);
    if (!value) return {};
    if (value->is_boolean()) {
      field = value->get<bool>();
      return {};
    }
    // Numbers are accepted as flags as well: 0 is false and any other whole number, such as 1 or
    // -1, is true.
    if (value->is_number_integer()) {
      field = value->get<std::int64_t>() != 0;
      return {};
    }
    return refused(key, "a boolean");
  }

  std::expected<void, XpcError> text(const char* key, std::optional<std::string>& field) const {
    const auto* value = find(key);
    if (!value) return {};
    if (!value->is_string()) return refused(key, "text");
    field = value->get<std::string>();
    return {};
  }

  // Static, so the decoders can refuse nested values without a reader at hand. The result converts
  // to the error of any std::expected that carries an XpcError, whatever its value type. For key
  // "pid" and "a number" the text reads: the value of "pid" is not a number.
  static std::unexpected<XpcError> refused(std::string_view key, std::string_view expected) {
    return std::unexpected(
        invalidValue("the value of \"" + std::string(key) + "\" is not " + std::string(expected)));
  }

 private:
  const nlohmann::json& object_;
};

nlohmann::json encodeUuid(const zv::Uuid& uuid) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(uuid.bytes().begin(), uuid.bytes().end()),
                                kUuidSubtype);
}

std::optional<zv::Uuid> decodeUuid(const nlohmann::json& value) {
  // The presence of a subtype is tested before its value, and the length before the copy, which
  // would otherwise run past the 16 bytes of the target.
  if (!value.is_binary() || !value.get_binary().has_subtype() ||
      value.get_binary().subtype() != kUuidSubtype || value.get_binary().size() != 16)
    return std::nullopt;
  zv::Uuid::Bytes bytes{};
  std::copy(value.get_binary().begin(), value.get_binary().end(), bytes.begin());
  return zv::Uuid(bytes);
}

// Picks the coding by the type held in the variant. UUIDs need their own branch, alone or in a
// list, because JSON has no such type; the rest convert directly.
nlohmann::json encodeParameter(const zv::ParameterValue& parameter) {
  return std::visit(
      [](const auto& value) -> nlohmann::json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, zv::Uuid>) {
          return encodeUuid(value);
        } else if constexpr (std::is_same_v<T, std::vector<zv::Uuid>>) {
          nlohmann::json array = nlohmann::json::array();
          for (const auto& uuid : value) array.push_back(encodeUuid(uuid));
          return array;
        } else {
          return nlohmann::json(value);
        }
      },
      parameter);
}

// Works out the type from the JSON value alone, since encodeParameter writes no type name.
// Whatever fits no admitted type, such as a fraction, null or an object, gives nullopt, and so
// does a list of mixed types.
std::optional<zv::ParameterValue> decodeParameter(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // The JSON library keeps signed and unsigned numbers apart, and a positive number may arrive as
  // either. Both become int64: 5 is accepted in either form, while 9223372036854775808, one above
  // INT64_MAX, falls through and is refused.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT64_MAX)
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (auto uuid = decodeUuid(value)) return *uuid;
  if (!value.is_array()) return std::nullopt;
  // An empty list shows no element type, so it comes back as an empty list of text even if it was
  // encoded from an empty list of UUIDs. This test must also come before front(), which needs an
  // element.
  if (value.empty()) return std::vector<std::string>{};
  // The first element decides the type of the list, and each later one must agree: ["a", 1] is
  // refused.
  if (value.front().is_string()) {
    std::vector<std::string> texts;
    for (const auto& element : value) {
      if (!element.is_string()) return std::nullopt;
      texts.push_back(element.get<std::string>());
    }
    return texts;
  }
  if (value.front().is_number_integer()) {
    std::vector<std::int64_t> numbers;
    for (const auto& element : value) {
      // Reuses the rules for single numbers, range check included. [1, true] is refused because
      // true decodes to a bool and not to an int64.
      auto number = decodeParameter(element);
      if (!number || !std::holds_alternative<std::int64_t>(*number)) return std::nullopt;
      numbers.push_back(std::get<std::int64_t>(*number));
    }
    return numbers;
  }
  // Any other first element must be a UUID, so a list such as [true] fails on its first round.
  std::vector<zv::Uuid> uuids;
  for (const auto& element : value) {
    auto uuid = decodeUuid(element);
    if (!uuid) return std::nullopt;
    uuids.push_back(*uuid);
  }
  return uuids;
}

template <typename T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& field) {
  // An empty field writes no key at all, which the decoder reads back as empty.
  if (field) object[key] = *field;
}

}  // namespace

nlohmann::json XpcCoder<qel::QELAuthenticatorConfiguration>::encode(
    const qel::QELAuthenticatorConfiguration& configuration, XpcEncoder&) {
  nlohmann::json object = nlohmann::json::object();
  // These two are plain numbers, not optionals, so their keys are written even when they are 0.
  object["challengeType"] = configuration.challengeType;
  object["timeout"] = configuration.timeout;
  put(object, "clientId", configuration.clientId);
  put(object, "authorityURL", configuration.authorityURL);
  // A map that is present but empty is still written as {}, so it is not confused with a missing
  // one.
  if (configuration.extendedProperties) {
    nlohmann::json properties = nlohmann::json::object();
    for (const auto& [name, value] : *configuration.extendedProperties)
      properties[name] = encodeParameter(value);
    object["extendedProperties"] = std::move(properties);
  }
  return object;
}

std::expected<qel::QELAuthenticatorConfiguration, XpcError>
XpcCoder<qel::QELAuthenticatorConfiguration>::decode(const nlohmann::json& json, XpcDecoder&) {
  if (!json.is_object())
    return std::unexpected(invalidValue("expected an authenticator configuration"));
  const KeyReader keys(json);
  qel::QELAuthenticatorConfiguration configuration;
  std::optional<std::int64_t> challengeType, timeout;
  // All four reads run while the list is built, before the first result is looked at. If several
  // values are wrong, the error returned is that of the first in list order.
  for (auto result :
       {keys.integer("challengeType", challengeType), keys.integer("timeout", timeout),
        keys.text("clientId", configuration.clientId),
        keys.text("authorityURL", configuration.authorityURL)}) {
    if (!result) return std::unexpected(result.error());
  }
  // Missing or null numbers become 0; a value of the wrong kind has already been refused above.
  configuration.challengeType = challengeType.value_or(0);
  configuration.timeout = timeout.value_or(0);
  if (const auto* properties = keys.find("extendedProperties")) {
    if (!properties->is_object()) return KeyReader::refused("extendedProperties", "a map");
    auto& decoded = configuration.extendedProperties.emplace();
    for (const auto& [name, value] : properties->items()) {
      auto parameter = decodeParameter(value);
      // The property's name goes into the error: for "scopes" it speaks of
      // "extendedProperties.scopes".
      if (!parameter) return KeyReader::refused("extendedProperties." + name, "an admitted value");
      decoded.emplace(name, std::move(*parameter));
    }
  }
  return configuration;
}

nlohmann::json XpcCoder<qel::QELStoredEvent>::encode(const qel::QELStoredEvent& event,
                                                     XpcEncoder& encoder) {
  nlohmann::json object = nlohmann::json::object();
  put(object, "idx", event.idx);
  put(object, "vnode_id", event.vnode_id);
  put(object, "pid", event.pid);
  put(object, "response", event.response);
  put(object, "kernelResponseDependsOnMessage", event.kernelResponseDependsOnMessage);
  // Certificates travel as binary data in the order of the chain, and decode reads them in that
  // same order.
  if (event.signingChain) {
    nlohmann::json chain = nlohmann::json::array();
    for (const auto& certificate : *event.signingChain)
      chain.push_back(nlohmann::json::binary(certificate.data()));
    object["signingChain"] = std::move(chain);
  }
  // Pairs each text key with a pointer to its field, so one loop writes them all without copying
  // the strings first. Decode lists the same keys one by one, and a text field added here needs
  // its line there.
  for (const auto& [key, field] : {std::pair{"approvalTypeId", &event.approvalTypeId},
                                   {"policyId", &event.policyId},
                                   {"agentId", &event.agentId},
                                   {"filePath", &event.filePath},
                                   {"fileMD5", &event.fileMD5},
                                   {"fileSHA1", &event.fileSHA1},
                                   {"fileSHA256", &event.fileSHA256},
                                   {"fileSHA384", &event.fileSHA384},
                                   {"fileSHA512", &event.fileSHA512},
                                   {"executingUser", &event.executingUser},
                                   {"executingUserSID", &event.executingUserSID},
                                   {"baseUrl", &event.baseUrl},
                                   {"headerName", &event.headerName},
                                   {"headerKey", &event.headerKey},
                                   {"userJustification", &event.userJustification},
                                   {"commandLineArguments", &event.commandLineArguments},
                                   {"message", &event.message},
                                   {"title", &event.title}})
    put(object, key, *field);
  put(object, "fileHashes", event.fileHashes);
  // Coded by its own coder as a nested object, so its key names cannot clash with those of the
  // event.
  if (event.authenticatorConfiguration)
    object["authenticatorConfiguration"] = XpcCoder<qel::QELAuthenticatorConfiguration>::encode(
        *event.authenticatorConfiguration, encoder);
  if (event.sudoPluginInfo) {
    nlohmann::json info = nlohmann::json::object();
    // Each value is written as the JSON type of what the variant holds; decode depends on that
    // type to choose the alternative again.
    for (const auto& [name, value] : *event.sudoPluginInfo)
      info[name] = std::visit([](const auto& v) { return nlohmann::json(v); }, value);
    object["sudoPluginInfo"] = std::move(info);
  }
  put(object, "justificationRequired", event.justificationRequired);
  put(object, "offlineApprovalFallbackAllowed", event.offlineApprovalFallbackAllowed);
  put(object, "operation", event.operation);
  put(object, "appBundle", event.appBundle);
  put(object, "showMessage", event.showMessage);
  put(object, "parentPid", event.parentPid);
  return object;
}

// Rebuilds an event key by key: first the simple fields, then the nested ones. The order of keys
// in the JSON does not matter, and keys not looked up here are passed over.
std::expected<qel::QELStoredEvent, XpcError> XpcCoder<qel::QELStoredEvent>::decode(
    const nlohmann::json& json, XpcDecoder& decoder) {
  if (!json.is_object()) return std::unexpected(invalidValue("expected a stored event"));
  const KeyReader keys(json);
  qel::QELStoredEvent event;
  // Makes a missing "idx" decode as empty, whatever value a newly made event starts with.
  event.idx.reset();
  // Every read runs before any result is checked, so fields after a bad one may be filled too.
  // That does no harm, since the whole event is dropped on the first error.
  const std::expected<void, XpcError> results[] = {
      keys.integer("idx", event.idx),
      keys.integer("vnode_id", event.vnode_id),
      keys.integer("pid", event.pid),
      keys.integer("parentPid", event.parentPid),
      keys.integer("response", event.response),
      keys.integer("operation", event.operation),
      keys.flag("kernelResponseDependsOnMessage", event.kernelResponseDependsOnMessage),
      keys.flag("justificationRequired", event.justificationRequired),
      keys.flag("offlineApprovalFallbackAllowed", event.offlineApprovalFallbackAllowed),
      keys.flag("appBundle", event.appBundle),
      keys.flag("showMessage", event.showMessage),
      keys.text("approvalTypeId", event.approvalTypeId),
      keys.text("policyId", event.policyId),
      keys.text("agentId", event.agentId),
      keys.text("filePath", event.filePath),
      keys.text("fileMD5", event.fileMD5),
      keys.text("fileSHA1", event.fileSHA1),
      keys.text("fileSHA256", event.fileSHA256),
      keys.text("fileSHA384", event.fileSHA384),
      keys.text("fileSHA512", event.fileSHA512),
      keys.text("executingUser", event.executingUser),
      keys.text("executingUserSID", event.executingUserSID),
      keys.text("baseUrl", event.baseUrl),
      keys.text("headerName", event.headerName),
      keys.text("headerKey", event.headerKey),
      keys.text("userJustification", event.userJustification),
      keys.text("commandLineArguments", event.commandLineArguments),
      keys.text("message", event.message),
      keys.text("title", event.title),
  };
  for (const auto& result : results) {
    if (!result) return std::unexpected(result.error());
  }
  if (const auto* chain = keys.find("signingChain")) {
    if (!chain->is_array()) return KeyReader::refused("signingChain", "an array of certificates");
    // From here on the chain counts as present, so an empty array gives an empty chain and not a
    // missing one.
    auto& certificates = event.signingChain.emplace();
    for (const auto& element : *chain) {
      if (!element.is_binary())
        return KeyReader::refused("signingChain", "an array of certificates");
      // Data that does not parse as a certificate refuses the whole event; a chain with a gap in
      // it would no longer show who signed whom.
      auto certificate = zv::SecurityUtilities::certificateFromDer(element.get_binary());
      if (!certificate) return KeyReader::refused("signingChain", "an array of certificates");
      certificates.push_back(std::move(*certificate));
    }
  }
  if (const auto* hashes = keys.find("fileHashes")) {
    if (!hashes->is_object()) return KeyReader::refused("fileHashes", "a map of text");
    auto& decoded = event.fileHashes.emplace();
    for (const auto& [name, value] : hashes->items()) {
      if (!value.is_string()) return KeyReader::refused("fileHashes", "a map of text");
      // Names are taken as they come, with no check against known hash kinds.
      decoded[name] = value.get<std::string>();
    }
  }
  if (const auto* info = keys.find("sudoPluginInfo")) {
    if (!info->is_object())
      return KeyReader::refused("sudoPluginInfo", "a map of text, numbers and booleans");
    auto& decoded = event.sudoPluginInfo.emplace();
    for (const auto& [name, value] : info->items()) {
      // The kind of JSON value selects the alternative, so 1 stays a whole number, 1.0 a double
      // and true a boolean. An unsigned number above INT64_MAX would turn negative as an int64, so
      // it is refused, as are null, lists and objects.
      if (value.is_string())
        decoded[name] = value.get<std::string>();
      else if (value.is_boolean())
        decoded[name] = value.get<bool>();
      else if (value.is_number_float())
        decoded[name] = value.get<double>();
      else if (value.is_number_integer() &&
               !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX))
        decoded[name] = value.get<std::int64_t>();
      else
        return KeyReader::refused("sudoPluginInfo", "a map of text, numbers and booleans");
    }
  }
  if (const auto* configuration = keys.find("authenticatorConfiguration")) {
    auto decoded = XpcCoder<qel::QELAuthenticatorConfiguration>::decode(*configuration, decoder);
    // The nested coder's error is passed on unchanged, so it names the inner key, such as
    // "timeout", without the key that holds the configuration.
    if (!decoded) return std::unexpected(decoded.error());
    event.authenticatorConfiguration = std::move(*decoded);
  }
  return event;
}

}  // namespace platform
