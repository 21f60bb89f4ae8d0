#pragma once

#include <optional>
#include <string>

namespace platform::ui {

// The user's session bus as a set-id application may take it: the address in
// DBUS_SESSION_BUS_ADDRESS when every entry of it is a local socket (an address that would start
// a program, or reach another machine, is refused), else the bus in the user's runtime folder,
// where the D-Bus library itself looks for it. None when neither is set.
std::optional<std::string> setIdSessionBusAddress();

}  // namespace platform::ui
