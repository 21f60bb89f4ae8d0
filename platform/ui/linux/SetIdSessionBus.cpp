// The D-Bus library ignores the whole environment of a set-id process (it cannot tell such a
// program from one whose user must not steer it), so it finds no session bus there, and Qt makes
// every session-bus connection through it: the default one of the notifications, and one of its
// own for each tray icon. The agent's applications run set-group-id only to keep their user out
// of them; their user's session bus is still theirs to use. So this library defines the D-Bus
// library's call that opens a bus privately: it comes before the D-Bus library in the program
// (which links this library itself, the D-Bus library only through Qt's), and in a set-id
// process opens the session bus at the address judged below. Every other call, and every call of
// a program that is not set-id, goes to the D-Bus library's own.
#include "platform/ui/linux/SetIdSessionBus.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/log/Logger.h"

namespace platform::ui {
namespace {

const Logger& sessionBusLog() {
  static const Logger instance("com.velmora.qel", "desktop");
  return instance;
}

bool isLocalSocket(std::string_view entry) {
  return entry.starts_with("unix:path=") || entry.starts_with("unix:abstract=");
}

// The D-Bus library's own functions, found after this library.
template <typename Function>
Function* dbusLibraryOwn(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

std::optional<std::string> setIdSessionBusAddress() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (given != nullptr && *given != '\0') {
    const std::string_view address = given;
    for (std::size_t start = 0; start <= address.size();) {
      auto end = address.find(';', start);
      if (end == std::string_view::npos) end = address.size();
      const auto entry = address.substr(start, end - start);
      if (!entry.empty() && !isLocalSocket(entry)) {
        sessionBusLog().error("The session bus address {} is refused: only local sockets are taken",
                              address);
        return std::nullopt;
      }
      start = end + 1;
    }
    return std::string(address);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  return "unix:path=" + std::string(runtime) + "/bus";
}

}  // namespace platform::ui

// The D-Bus library's types, opaque here; the bus types are its DBusBusType.
struct DBusConnection;
struct DBusError;

extern "C" DBusConnection* dbus_bus_get_private(int type, DBusError* error) {
  constexpr int kSessionBus = 0;
  using Get = DBusConnection*(int, DBusError*);
  static auto* const own = platform::ui::dbusLibraryOwn<Get>("dbus_bus_get_private");
  if (type != kSessionBus || (::getegid() == ::getgid() && ::geteuid() == ::getuid()))
    return own(type, error);
  using Open = DBusConnection*(const char*, DBusError*);
  using Register = unsigned int(DBusConnection*, DBusError*);
  using Release = void(DBusConnection*);
  static auto* const open = platform::ui::dbusLibraryOwn<Open>("dbus_connection_open_private");
  static auto* const registerOnBus = platform::ui::dbusLibraryOwn<Register>("dbus_bus_register");
  static auto* const close = platform::ui::dbusLibraryOwn<Release>("dbus_connection_close");
  static auto* const unref = platform::ui::dbusLibraryOwn<Release>("dbus_connection_unref");
  const auto address = platform::ui::setIdSessionBusAddress();
  // Without an address the D-Bus library says why (it looks for none in a set-id process).
  if (!address) return own(type, error);
  DBusConnection* connection = open(address->c_str(), error);
  if (connection == nullptr) return nullptr;
  if (registerOnBus(connection, error) == 0) {
    close(connection);
    unref(connection);
    return nullptr;
  }
  return connection;
}
