/*
 * Turns the document of a scheduled command into a contract object. make reads the base properties
 * first, then the command id, and stops with an error if either fails; triggers and parameters
 * follow and have no error path. parseInputParameters hands each ParameterValue element to
 * parseOneParameter, which checks Name, Value and type in that order and lets the written type
 * pick a converter. The scalar converters log and return nothing on bad text, so a faulty
 * parameter drops out while its neighbours stay.
 */
#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"

#include "base/config/log/LogCategories.h"
#include "base/contracts/model/ContractReader.h"
#include "base/contracts/model/ContractValues.h"
#include "base/contracts/xml/XmlChildNodes.h"
#include "base/triggers/XmlBasedTriggerFactory.h"
#include "base/xml/XmlReaderByPath.h"

namespace zv {

namespace {

// Built on first use and then shared, so the lines about parameters land in one log category.
const platform::Logger& paramLogger() {
  static const platform::Logger logger = commonLogger(LogCategory::parameterValues);
  return logger;
}

// Further elements of the same name are ignored, so the first Name or Value of a parameter counts.
std::optional<XmlNode> firstChild(const XmlNode& element, std::string_view localName) {
  const auto children = element.childElements(localName);
  if (children.empty()) return std::nullopt;
  return children.front();
}

std::optional<ParameterValue> integerParameter(const std::string& text) {
  if (const auto value = parseDecimalInteger(text)) return ParameterValue(*value);
  paramLogger().notice("Parameter value \"{}\" could not be parsed as \"int\"", text);
  return std::nullopt;
}

// The two words are matched exactly before a number is tried: "true" and "1" give true, "false"
// and "0" give false, while "True" and "2" are logged and yield nothing. An empty parse result
// equals neither 0 nor 1, so the dereference is reached only with a number present.
std::optional<ParameterValue> booleanParameter(const std::string& text) {
  if (text == "true") return ParameterValue(true);
  if (text == "false") return ParameterValue(false);
  const auto number = parseDecimalInteger(text);
  if (number == 0 || number == 1) return ParameterValue(*number == 1);
  paramLogger().notice("Parameter value \"{}\" could not be parsed as \"boolean\"", text);
  return std::nullopt;
}

std::optional<ParameterValue> guidParameter(const std::string& text) {
  if (const auto uuid = Uuid::fromGuidString(text)) return ParameterValue(*uuid);
  paramLogger().notice("Parameter value \"{}\" could not be parsed as \"guid\"", text);
  return std::nullopt;
}

ParameterValue textListParameter(const XmlNode& value) {
  std::vector<std::string> entries;
  for (const auto& child : childNodes(value)) {
    // Text between the entries is logged and skipped, but an empty element still counts and adds
    // an empty string, which keeps the positions of the later entries.
    if (child.isElement()) {
      entries.push_back(child.textContent());
    } else {
      paramLogger().notice("Unexpected XMLContent type \"{}\"; ignoring", nodeKindName(child));
    }
  }
  return entries;
}

// A bad entry costs only itself. If no entry parses, the parameter still exists with an empty
// list, unlike a single faulty GUID, which drops the whole parameter.
ParameterValue guidListParameter(const XmlNode& value) {
  std::vector<Uuid> entries;
  for (const auto& child : childNodes(value)) {
    if (!child.isElement()) {
      paramLogger().notice("Unexpected XMLContent type {}; ignoring", nodeKindName(child));
      continue;
    }
    const auto text = child.textContent();
    if (const auto uuid = Uuid::fromGuidString(text)) {
      entries.push_back(*uuid);
    } else {
      paramLogger().notice("Parameter value \"{}\" could not be parsed as \"guid\"", text);
    }
  }
  return entries;
}

}  // namespace

RemoteScheduledClientCommandContract::RemoteScheduledClientCommandContract(
    const Uuid& itemId, std::string name, const Uuid& clientCommandId,
    std::vector<Trigger> triggers, const std::map<std::string, std::string>& parameterValues)
    : ContractOf(BaseProperties{std::move(name), itemId}),
      clientCommandId_(clientCommandId),
      triggers_(std::move(triggers)) {
  for (const auto& [key, value] : parameterValues) parameterValues_.emplace(key, value);
}

std::expected<RemoteScheduledClientCommandContract, XmlBasedContractError>
RemoteScheduledClientCommandContract::make(const XmlDocument& document,
                                           const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties("Name", "ItemId");
  if (!base) return std::unexpected(base.error());
  RemoteScheduledClientCommandContract contract(std::move(*base));
  const auto commandId = reader.text("ClientCommandId");
  // A missing element and an unreadable id end in the same error. This parser is stricter than the
  // fromGuidString used for parameters: an id in braces is refused here but accepted there.
  const auto parsedId = commandId ? Uuid::parse(*commandId) : std::nullopt;
  if (!parsedId) return std::unexpected(XmlBasedContractError::invalidProperty("ClientCommandId"));
  contract.clientCommandId_ = *parsedId;
  contract.triggers_ = XmlBasedTriggerFactory::shared().makeTriggers(document, kTypeName);
  contract.parameterValues_ = parseInputParameters(document);
  return contract;
}

RemoteScheduledClientCommandContract::ParameterValues
RemoteScheduledClientCommandContract::parseInputParameters(const XmlDocument& document) {
  ParameterValues values;
  const auto parameters =
      XmlReaderByPath::elements(document, {kTypeName, "InputParameterValues", "ParameterValue"});
  for (const auto& parameter : parameters) {
    auto parsed = parseOneParameter(parameter);
    if (!parsed) continue;
    // emplace leaves an existing key alone, so the value that came first in the document stays and
    // the later one is only logged.
    if (!values.emplace(std::move(parsed->first), std::move(parsed->second)).second) {
      paramLogger().notice("Duplicate parameter key encountered; value ignored");
    }
  }
  return values;
}

std::optional<std::pair<std::string, ParameterValue>>
RemoteScheduledClientCommandContract::parseOneParameter(const XmlNode& parameter) {
  const auto name = firstChild(parameter, "Name");
  if (!name) {
    paramLogger().notice("Missing <Name> element in parameter value");
    return std::nullopt;
  }
  const auto value = firstChild(parameter, "Value");
  if (!value) {
    paramLogger().notice("Missing <Value> element in parameter value");
    return std::nullopt;
  }
  const auto type = value->attribute("mss:type");
  if (!type) {
    paramLogger().notice("Missing \"mss:type\" attribute for <Value> element in parameter value");
    return std::nullopt;
  }

  std::optional<ParameterValue> typed;
  const auto text = value->textContent();
  if (*type == "mss:int") {
    typed = integerParameter(text);
  } else if (*type == "mss:string") {
    typed = ParameterValue(text);
  } else if (*type == "mss:boolean") {
    typed = booleanParameter(text);
  } else if (*type == "mss:guid") {
    typed = guidParameter(text);
  } else if (*type == "mss:ArrayOfstring") {
    // The list converters need the element itself, because its joined text would lose the borders
    // between entries.
    typed = textListParameter(*value);
  } else if (*type == "mss:ArrayOfguid") {
    typed = guidListParameter(*value);
  } else {
    paramLogger().error("Unrecognized value type \"{}\"", *type);
  }
  // Reached after a failed conversion as well as an unknown type; both have been logged by now.
  if (!typed) return std::nullopt;
  return std::make_pair(name->textContent(), std::move(*typed));
}

}  // namespace zv
