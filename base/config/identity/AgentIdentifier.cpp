/*
 * Settles the agent's identifier at construction: a usable given value is kept, and otherwise
 * machineIdentifier asks the registry for the platform UUID and falls back on a random one, so
 * callers get a value and no error to handle.
 */
#include "base/config/identity/AgentIdentifier.h"

#include "base/config/identity/IOKitRegistry.h"
#include "base/config/log/LogCategories.h"

namespace zv {
namespace {
const platform::Logger& agentIdentifierLogger() {
  static const platform::Logger instance = commonLogger(LogCategory::agentIdentifier);
  return instance;
}
}  // namespace

AgentIdentifier::AgentIdentifier() : uuidValue_(machineIdentifier()) {}

AgentIdentifier::AgentIdentifier(std::optional<Uuid> value) {
  if (!value) {
    agentIdentifierLogger().notice("Attempt to initialize agentId to nil; using platform UUID");
    uuidValue_ = machineIdentifier();
  } else if (value->isZero()) {
    agentIdentifierLogger().notice(
        "Attempt to initialize agentId to invalid value {}; using platform UUID",
        value->uuidString());
    uuidValue_ = machineIdentifier();
  } else {
    uuidValue_ = *value;
  }
}

Uuid AgentIdentifier::machineIdentifier() {
  auto text = IOKitRegistry::platformUUID();
  if (!text) {
    // An all-zero UUID parses but names no machine, so it goes the way of a malformed text: an
    // error line, then a random value.
    agentIdentifierLogger().error("{}", text.error().description());
  } else if (auto parsed = Uuid::parse(*text); parsed && !parsed->isZero()) {
    return *parsed;
  } else {
    agentIdentifierLogger().error(
        "Invalid platformUUID string ({}) read from DMI or the machine id", *text);
  }
  // Drawn anew on each call and not stored here, so two identifiers made this way differ.
  const Uuid random = Uuid::random();
  agentIdentifierLogger().info("Setting agentId to random value {}", random.uuidString());
  return random;
}

}  // namespace zv
