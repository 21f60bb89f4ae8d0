#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/triggers/ScheduleEnvironment.h"
#include "base/triggers/Trigger.h"
#include "base/triggers/TriggerError.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Turns the trigger list of a client item's XML (root / "Triggers" / "Trigger", matched by
// local name) into trigger values. The kind of each element is named by its "i:type" attribute;
// an element that cannot be read is logged and left out, so that one bad trigger never stops a
// scheduled command from being read.
class XmlBasedTriggerFactory {
 public:
  using Reader = std::function<std::expected<Trigger, TriggerError>(const XmlNode&,
                                                                    const ScheduleEnvironment&)>;

  // A trigger kind the factory can make, under its type name.
  struct Kind {
    std::string name;
    Reader read;

    template <typename T>
    static Kind of() {
      return Kind{
          std::string(T::kindName),
          [](const XmlNode& element,
             const ScheduleEnvironment& environment) -> std::expected<Trigger, TriggerError> {
            auto trigger = T::fromXml(element, environment);
            if (!trigger) return std::unexpected(trigger.error());
            return Trigger(std::move(*trigger));
          }};
    }
  };

  // A later kind replaces an earlier one of the same name.
  explicit XmlBasedTriggerFactory(const std::vector<Kind>& registeredTypes);

  // The six kinds: registration, logon, boot, once, daily and weekly triggers.
  static std::vector<Kind> registeredXmlBasedTriggerTypes();
  static const XmlBasedTriggerFactory& shared();

  // The triggers under root / "Triggers" / "Trigger" in document order, where the root element's
  // local name is `rootName`; unreadable ones are logged and left out. Empty when there is no
  // such element.
  std::vector<Trigger> makeTriggers(
      const XmlDocument& document, std::string_view rootName,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system()) const;
  std::expected<Trigger, TriggerError> makeTrigger(
      const XmlNode& element,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system()) const;

 private:
  std::map<std::string, Reader, std::less<>> triggerNameRegistry_;
};

}  // namespace zv
