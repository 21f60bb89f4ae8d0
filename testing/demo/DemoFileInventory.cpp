/*
 * Runs the file inventory daemon as a child process for one scan and finds its report by comparing
 * the spool folder before and after. The names in the spool are taken before the child starts, so
 * a report counts as new only if it was not there then. The scan is requested over XPC until the
 * daemon confirms it, and then the spool is polled until its contents change or the time is up.
 * The child is stopped and waited for before its log and the result are printed.
 */
#include "testing/demo/DemoFileInventory.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/FileInventoryXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "platform/root/SystemRoot.h"
#include "testing/demo/DemoDaemonLog.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Locations.h"

namespace demo {
namespace {

namespace fs = std::filesystem;

// requestScan dereferences the parsed value without a check, so this text has to stay a
// well-formed UUID.
constexpr const char* kScanPolicy = "0E0A0005-7C1D-4E2B-9A55-000000000005";

// Only the first placeholder is replaced, and a text without one is returned as it stands. A file
// that cannot be opened gives an empty string, not an error.
std::string clientItem(const std::string& name, const std::string& folder) {
  std::ifstream in(testing_support::sourceDirectory() / "testing/demo/clientitems" / name);
  std::string text(std::istreambuf_iterator<char>(in), {});
  const std::string placeholder = "@INVENTORY_FOLDER@";
  if (const auto at = text.find(placeholder); at != std::string::npos)
    text.replace(at, placeholder.size(), folder);
  return text;
}

// With the error code given, a folder that does not exist yet yields an empty set instead of an
// exception, so a first run starts from nothing. The set keeps the names sorted and lets two
// listings be compared with ==.
std::set<std::string> spooledEvents() {
  const auto ready = platform::SystemRoot::resolve(
      fs::path(zv::Constants::Directory::defaultAgentDirectoryPath) / "Transfer/Ready");
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(ready, error))
    if (entry.path().string().ends_with(".evt.xml")) names.insert(entry.path().filename());
  return names;
}

std::optional<std::string> version(
    const zv::RemoteXPCService<zv::FileInventoryXPCProtocol>& service) {
  const auto answer = service
                          .withValueCompletion<std::string>([](auto& proxy, auto completion) {
                            proxy.call(&zv::FileInventoryXPCProtocol::reportVersion, completion);
                          })
                          .get();
  if (!answer) return std::nullopt;
  return *answer;
}

// Sends the scan once the daemon answers on the connection; the version's second answer on the
// same connection says the daemon took it.
bool requestScan(const std::string& folder) {
  const auto service = zv::RemoteXPCService<zv::FileInventoryXPCProtocol>::connect(
      zv::MachServiceName::fileInventory());
  if (!version(service)) return false;
  service.withService([&](auto& proxy) {
    proxy.call(&zv::FileInventoryXPCProtocol::fileScanInventory, *zv::Uuid::parse(kScanPolicy),
               std::vector<std::string>{clientItem("InventoryFiles.xml", folder)},
               std::vector<std::string>{clientItem("InventoryReport.xml", folder)});
    // This only says that the call was handed over; the version asked for next is the real
    // confirmation.
    return zv::XPCResult<void>();
  });
  const auto answer = version(service);
  if (answer) fmt::print("zvfileinventoryd {} took the scan of {}\n", *answer, folder);
  return answer.has_value();
}

}  // namespace

int showFileInventory(const std::string& program, const std::string& folder) {
  const auto before = spooledEvents();
  testing_support::ChildProcess daemon({program});
  // A socket left by an earlier run may stand before this daemon listens on it: the driver
  // waits until the daemon answers.
  bool taken = false;
  // At most 200 tries with 50 ms between them, so about ten seconds plus the time the calls take.
  for (int attempt = 0; attempt < 200 && !taken; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    taken = requestScan(folder);
  }
  // Skipped when the scan was not taken; otherwise 600 pauses of 50 ms give the daemon about 30
  // seconds.
  for (int attempt = 0; taken && attempt < 600 && spooledEvents() == before; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> reports;
  for (const auto& name : spooledEvents())
    if (!before.contains(name)) reports.push_back(name);
  // The log and standard error are read after the process has ended, so what it writes while
  // stopping is included.
  daemon.kill(SIGTERM);
  daemon.wait();

  printDaemonRunLog("zvfileinventoryd", daemon.pid());
  if (reports.empty()) {
    fmt::print("zvfileinventoryd spooled no report: {}\n", daemon.standardError());
    return 1;
  }
  fmt::print("zvfileinventoryd spooled its signed report {}; it is stopped.\n", reports.front());
  return 0;
}

}  // namespace demo
