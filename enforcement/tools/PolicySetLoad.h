#pragma once

#include <optional>
#include <string>

namespace qel {

class QELConfigurator;

// Loads the agent configuration and the client item database it names, as the enforcement
// service does. Says why, naming the file, when either could not be read: a set kept from
// before, or none, would otherwise pass for the server's.
std::optional<std::string> loadPolicySet(QELConfigurator& configurator);

}  // namespace qel
