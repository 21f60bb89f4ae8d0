/*
 * Reads an authenticator configuration from XML and gives typed access to one of its extended
 * properties. initWithXmlNode settles the challenge type first, since that decides whether the
 * other elements are optional, then takes the texts and hands ExtendedProperties to
 * parameterValuesFromXmlNode, which has parameterValueForNode convert each value. Values that
 * cannot be converted are left out instead of ending the read. The interval getter and setter work
 * on that same property map, under one key.
 */
#include "enforcement/policy/records/QELAuthenticatorConfiguration.h"

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {
namespace {

const platform::Logger& log() {
  static const platform::Logger logger = qelLogger(LogCategory::authConfig);
  return logger;
}

// The element's children of that local name in its own namespace or in none, as the
// document's unprefixed names are written.
std::optional<zv::XmlNode> firstNodeFromXmlNode(const zv::XmlNode& node, std::string_view name,
                                                bool isOptional) {
  const auto ns = node.namespaceUri();
  for (const auto& child : node.childElements(name)) {
    const auto childNs = child.namespaceUri();
    // The first match in document order wins. If the parent has no namespace, only children
    // without one match.
    if (!childNs || childNs == ns) return child;
  }
  // Being optional changes only the logging; the caller gets nothing either way.
  if (!isOptional)
    log().info("No nodes present at XPath '{}' from node {}", name, node.qualifiedName());
  return std::nullopt;
}

std::optional<std::string> stringValueFromXmlNode(const zv::XmlNode& node, std::string_view name,
                                                  bool isOptional) {
  const auto found = firstNodeFromXmlNode(node, name, isOptional);
  if (!found) return std::nullopt;
  return found->textContent();
}

std::optional<bool> booleanParameter(const std::string& text) {
  // The match is exact: "True" or " 1" is logged and gives no value, which is not the same as
  // false.
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  log().error("Parameter value '{}' could not be parsed as boolean", text);
  return std::nullopt;
}

std::optional<zv::Uuid> guidParameter(const std::string& text) {
  auto uuid = zv::Uuid::parse(text);
  if (!uuid) log().error("Parameter value '{}' could not be parsed as GUID", text);
  return uuid;
}

}  // namespace

QELAuthenticatorConfiguration QELAuthenticatorConfiguration::initWithXmlNode(
    const zv::XmlNode& node) {
  QELAuthenticatorConfiguration configuration;
  const auto type = stringValueFromXmlNode(node, "AuthenticatorChallengeType", true);
  // An absent or empty type quietly keeps the default challenge type; an unknown text keeps it
  // too, but is logged.
  if (type && *type == "MicrosoftEntraId") {
    configuration.challengeType = microsoftEntraId;
  } else if (type && !type->empty()) {
    log().error("Unrecognized value '{}' for AuthenticatorChallengeType", *type);
  }
  // Without a challenge type the remaining elements are not expected, so their absence goes
  // unlogged. They are still read when present.
  const bool optional = configuration.challengeType == none;
  configuration.clientId = stringValueFromXmlNode(node, "ClientId", optional);
  configuration.authorityURL = stringValueFromXmlNode(node, "AuthorityUrl", optional);
  const auto timeout = stringValueFromXmlNode(node, "Timeout", optional);
  configuration.timeout = timeout ? lenientInteger(*timeout) : 0;
  configuration.extendedProperties = parameterValuesFromXmlNode(
      firstNodeFromXmlNode(node, "ExtendedProperties", optional), "ExtendedProperties");
  return configuration;
}

std::optional<std::int64_t> QELAuthenticatorConfiguration::requireNewAuthenticationInterval()
    const {
  if (!extendedProperties) return std::nullopt;
  const auto found = extendedProperties->find(std::string(kForceReauthenticationAfter));
  if (found == extendedProperties->end()) return std::nullopt;
  // A value of another kind under this key, such as the string "300", reads as no interval.
  if (const auto* seconds = std::get_if<std::int64_t>(&found->second)) return *seconds;
  return std::nullopt;
}

void QELAuthenticatorConfiguration::setRequireNewAuthenticationInterval(
    std::optional<std::int64_t> seconds) {
  const std::string key(kForceReauthenticationAfter);
  // Clearing removes the key but leaves the map in place, even if now empty, and makes no map
  // where there was none.
  if (!seconds) {
    if (extendedProperties) extendedProperties->erase(key);
    return;
  }
  if (!extendedProperties) extendedProperties.emplace();
  extendedProperties->insert_or_assign(key, zv::ParameterValue(*seconds));
}

std::optional<std::map<std::string, zv::ParameterValue>>
QELAuthenticatorConfiguration::parameterValuesFromXmlNode(const std::optional<zv::XmlNode>& node,
                                                          std::string_view path) {
  // No element gives no map, whereas an element without usable parameters gives an empty one.
  if (!node || !node->isElement()) return std::nullopt;
  std::map<std::string, zv::ParameterValue> values;
  for (const auto& parameter : node->childElements()) {
    // The name is compared with its prefix as written, so the same element under another prefix is
    // skipped.
    if (parameter.qualifiedName() != "d1p6:ParameterValue") {
      log().error("Unexpected child node '{}' under '{}' - skipping", parameter.qualifiedName(),
                  path);
      continue;
    }
    std::optional<std::string> name;
    // The outer layer tells whether a Value element was seen, the inner one whether it could be
    // converted. An unconvertible value thus still completes its pair and is dropped with its
    // name.
    std::optional<std::optional<zv::ParameterValue>> value;
    for (const auto& field : parameter.childElements()) {
      if (field.qualifiedName() == "d1p6:Name") name = field.textContent();
      if (field.qualifiedName() == "d1p6:Value") value = parameterValueForNode(field);
      // Name and Value may come in either order; the pair is handled once both are there.
      if (!name || !value) continue;
      // The first value of a name wins. A name whose value could not be converted was not added,
      // so a later usable value is still taken.
      if (values.contains(*name))
        log().error("Encountered duplicate parameter key '{}'; value ignored", *name);
      else if (*value)
        values.emplace(*name, std::move(**value));
      // Both are reset so that a further pair in the same element starts afresh instead of joining
      // a stale half.
      name.reset();
      value.reset();
    }
  }
  return values;
}

std::optional<zv::ParameterValue> QELAuthenticatorConfiguration::parameterValueForNode(
    const zv::XmlNode& value) {
  const auto type = value.attribute("mss:type");
  // A value without a type attribute is dropped without a log line, unlike one of an unknown type.
  if (!type) return std::nullopt;
  const auto text = value.textContent();
  if (*type == "mss:int") return zv::ParameterValue(lenientInteger(text));
  if (*type == "mss:string") return zv::ParameterValue(text);
  if (*type == "mss:boolean") {
    auto flag = booleanParameter(text);
    return flag ? std::optional<zv::ParameterValue>(*flag) : std::nullopt;
  }
  if (*type == "mss:guid") {
    auto uuid = guidParameter(text);
    return uuid ? std::optional<zv::ParameterValue>(*uuid) : std::nullopt;
  }
  if (*type == "mss:ArrayOfstring") {
    std::vector<std::string> texts;
    // Child elements count whatever their names, and empty texts are kept.
    for (const auto& child : value.childElements()) texts.push_back(child.textContent());
    return zv::ParameterValue(std::move(texts));
  }
  if (*type == "mss:ArrayOfguid") {
    std::vector<zv::Uuid> uuids;
    // A GUID that cannot be parsed is logged and dropped alone: three children with one bad give
    // two entries, and all bad give an empty array, not a missing value.
    for (const auto& child : value.childElements())
      if (auto uuid = guidParameter(child.textContent())) uuids.push_back(*uuid);
    return zv::ParameterValue(std::move(uuids));
  }
  log().error("Unrecognized value type '{}'", *type);
  return std::nullopt;
}

}  // namespace qel
