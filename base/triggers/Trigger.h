#pragma once

#include <string_view>
#include <variant>

#include "base/triggers/BootTrigger.h"
#include "base/triggers/DailyTrigger.h"
#include "base/triggers/LogonTrigger.h"
#include "base/triggers/OnceTrigger.h"
#include "base/triggers/RegistrationTrigger.h"
#include "base/triggers/WeeklyTrigger.h"

namespace zv {

// One schedule trigger of a scheduled command: a value, copied into its users. Boot, logon and
// registration triggers fire on events after a delay; once, daily and weekly triggers are
// periodic and resolve their next run time.
using Trigger = std::variant<RegistrationTrigger, LogonTrigger, BootTrigger, OnceTrigger,
                             DailyTrigger, WeeklyTrigger>;

inline const TriggerBase& triggerBase(const Trigger& trigger) {
  return std::visit([](const auto& kind) -> const TriggerBase& { return kind; }, trigger);
}

inline std::string_view kindName(const Trigger& trigger) {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::kindName; },
                    trigger);
}

}  // namespace zv
