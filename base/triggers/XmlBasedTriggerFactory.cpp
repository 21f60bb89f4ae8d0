/*
 * Maps the type name on each trigger element to a reader and collects the triggers that the
 * readers return. The name is looked up in a registry filled at construction, and the reader found
 * there does the parsing. Errors travel back as values, and the list-building loop logs them and
 * carries on with the next element.
 */
#include "base/triggers/XmlBasedTriggerFactory.h"

#include "base/config/log/LogCategories.h"
#include "base/xml/XmlReaderByPath.h"

namespace zv {

namespace {

constexpr std::string_view kTypeAttribute = "i:type";

const platform::Logger& triggerFactoryLog() {
  static const platform::Logger log = commonLogger(LogCategory::xmlBasedTrigger);
  return log;
}

// "prefix:DailyTrigger" names "DailyTrigger": the piece after the first colon, up to a second.
std::string_view kindNameOf(std::string_view type) {
  const auto colon = type.find(':');
  if (colon == std::string_view::npos) return type;
  // Without a second colon, find gives npos and substr keeps the whole rest. "a:b:c" gives "b".
  const auto rest = type.substr(colon + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

XmlBasedTriggerFactory::XmlBasedTriggerFactory(const std::vector<Kind>& registeredTypes) {
  for (const auto& kind : registeredTypes) triggerNameRegistry_[kind.name] = kind.read;
}

std::vector<XmlBasedTriggerFactory::Kind> XmlBasedTriggerFactory::registeredXmlBasedTriggerTypes() {
  return {Kind::of<RegistrationTrigger>(), Kind::of<LogonTrigger>(), Kind::of<BootTrigger>(),
          Kind::of<OnceTrigger>(),         Kind::of<DailyTrigger>(), Kind::of<WeeklyTrigger>()};
}

// Built on the first call and constant from then on, so all callers share one registry.
const XmlBasedTriggerFactory& XmlBasedTriggerFactory::shared() {
  static const XmlBasedTriggerFactory factory(registeredXmlBasedTriggerTypes());
  return factory;
}

std::vector<Trigger> XmlBasedTriggerFactory::makeTriggers(
    const XmlDocument& document, std::string_view rootName,
    const ScheduleEnvironment& environment) const {
  std::vector<Trigger> triggers;
  for (const auto& element :
       XmlReaderByPath::elements(document, {rootName, "Triggers", "Trigger"})) {
    auto trigger = makeTrigger(element, environment);
    // The log level depends on the error: a kind that is not registered is only information, while
    // a missing type attribute or a failed read is an error. Either way the loop goes on.
    if (trigger) {
      triggers.push_back(std::move(*trigger));
    } else if (trigger.error().code == TriggerErrorCode::UnrecognizedTrigger) {
      triggerFactoryLog().info("Unrecognized '{}' trigger.", trigger.error().name);
    } else {
      triggerFactoryLog().error("Unexpected error parsing trigger: {}",
                                trigger.error().description());
    }
  }
  return triggers;
}

std::expected<Trigger, TriggerError> XmlBasedTriggerFactory::makeTrigger(
    const XmlNode& element, const ScheduleEnvironment& environment) const {
  const auto type = element.attribute(kTypeAttribute);
  if (!type) {
    return std::unexpected(
        TriggerError{TriggerErrorCode::MissingAttribute, std::string(kTypeAttribute), ""});
  }
  // `name` is a view into the attribute's text, so `type` must stay alive while it is used; the
  // error below takes its own copy.
  const auto name = kindNameOf(*type);
  // The registry's transparent comparison lets the view be looked up without building a string.
  // The match is exact, including case.
  const auto kind = triggerNameRegistry_.find(name);
  if (kind == triggerNameRegistry_.end()) {
    return std::unexpected(
        TriggerError{TriggerErrorCode::UnrecognizedTrigger, std::string(name), ""});
  }
  return kind->second(element, environment);
}

}  // namespace zv
