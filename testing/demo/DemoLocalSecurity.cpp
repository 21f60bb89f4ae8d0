/*
 * Starts the local security daemon, requests one inventory of local accounts and prints what the
 * resulting event says. As the spool may hold older files, its listing from before the start is
 * kept and a file missing from it is taken as the answer. The daemon must answer its version
 * before the request is sent, and the same version call, made again on the request's own
 * connection, confirms that the request arrived. The event is parsed after the daemon has been
 * stopped.
 */
#include "testing/demo/DemoLocalSecurity.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/LocalSecurityXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/server/events/ResourceType.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlElement.h"
#include "localsecurity/inventory/LocalAccountResources.h"
#include "platform/root/SystemRoot.h"
#include "testing/demo/DemoDaemonLog.h"
#include "testing/support/ChildProcess.h"

namespace demo {
namespace {

namespace fs = std::filesystem;
using Service = zv::RemoteXPCService<zv::LocalSecurityXPCProtocol>;

// showControlTool in DemoMain.cpp hands the same id to runschedule, so the two should be changed
// together.
constexpr const char* kInventoryPolicy = "0E0A0110-7C1D-4E2B-9A55-000000000110";

fs::path readyFolder() {
  return platform::SystemRoot::resolve(zv::Constants::Directory::defaultAgentDirectoryPath) /
         "Transfer" / "Ready";
}

// The folder is checked first because the iterator would throw on a missing one. Files are listed
// whatever their extension.
std::vector<fs::path> spooled() {
  std::vector<fs::path> files;
  if (fs::exists(readyFolder()))
    for (const auto& entry : fs::directory_iterator(readyFolder())) files.push_back(entry.path());
  return files;
}

// Turns a failed call into an empty optional, so callers can treat silence as "not yet" and try
// again.
std::optional<std::string> version(const Service& service) {
  const auto answer = service
                          .withValueCompletion<std::string>([](auto& proxy, auto completion) {
                            proxy.call(&zv::LocalSecurityXPCProtocol::reportVersion, completion);
                          })
                          .get();
  if (!answer) return std::nullopt;
  return *answer;
}

// True needs both steps: the request was sent, and the version came back on the same connection.
// It does not mean that the inventory is finished; the caller watches the spool for that.
bool requestInventory() {
  const auto service = Service::connect(zv::MachServiceName::localSecurity());
  const auto sent = service
                        .withService([](auto& proxy) -> zv::XPCResult<void> {
                          proxy.call(&zv::LocalSecurityXPCProtocol::localUserGroupInventory,
                                     zv::uuidLiteral(kInventoryPolicy));
                          return {};
                        })
                        .get();
  // Calls on one connection are taken in order: once the version comes, so did the request.
  return sent && version(service);
}

}  // namespace

bool waitForLocalSecurity() {
  // 200 tries with a pause of 50 ms make the ten seconds. Each try opens a new connection, so one
  // made before the daemon listened is not reused.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (const auto answer = version(Service::connect(zv::MachServiceName::localSecurity()))) {
      fmt::print("{} answers reportVersion: {}\n", zv::MachServiceName::localSecurity().rawValue,
                 *answer);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// The separator is added only once there is text: "a" and "b" give "a, b", and an empty list gives
// "(none)".
std::string texts(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "(none)" : text;
}

// The users and groups of the event, and the members of each group.
void printAccounts(const fs::path& file) {
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto document = zv::XmlDocument::parse(text);
  if (!document) {
    fmt::print("The event is no XML: {}\n", document.error().description());
    return;
  }
  // The parsed document is moved into the tree, so it must not be used after this line.
  const auto root = *zv::XmlElement::rootOf(zv::XmlTree::adopt(std::move(*document)));
  // Members refer to accounts by reference, not by name. The map is filled completely in the first
  // loop because a group may refer to an item that stands later in the event.
  std::map<std::string, std::string> names;  // by reference
  std::vector<std::string> users;
  std::vector<std::string> groups;
  // A failed query is treated like one without matches, here and below, so the lists are then
  // printed as "(none)".
  const auto items = root.select("//resourceItem").value_or(std::vector<zv::XmlElement>{});
  for (const auto& item : items) {
    const auto name = item.firstChildElement("name");
    const auto type =
        item.select("resource/resourceTypeGuid").value_or(std::vector<zv::XmlElement>{});
    if (!name || type.empty()) continue;
    names[item.attribute("ref").value_or("")] = name->text();
    if (type.front().text() == zv::ResourceType::localUser().description())
      users.push_back(name->text());
    if (type.front().text() == zv::ResourceType::localUserGroup().description())
      groups.push_back(name->text());
  }
  fmt::print("The event {} tells of:\n", file.filename().string());
  fmt::print("  users:   {}\n", texts(users));
  fmt::print("  groups:  {}\n", texts(groups));
  // The second pass visits the same items but keeps those with membership associations; a group
  // without members gets no line.
  for (const auto& item : items) {
    const auto name = item.firstChildElement("name");
    const auto members =
        item.select("resourceData/parentResourceAssociations/resourceAssociations[@guid='" +
                    zv::localsecurity::LocalAccountIdentifiers::groupMembershipAssociation()
                        .uuidString() +
                    "']/resourceAssociation")
            .value_or(std::vector<zv::XmlElement>{});
    if (!name || members.empty()) continue;
    std::vector<std::string> memberNames;
    // A reference that no item carries gives an empty name, since the map's index operator inserts
    // one.
    for (const auto& member : members)
      memberNames.push_back(names[member.attribute("resourceReference").value_or("")]);
    fmt::print("  members of {}: {}\n", name->text(), texts(memberNames));
  }
}

}  // namespace

int showLocalSecurityInventory(const std::string& program) {
  // Must be taken before the daemon starts, or a file it spools early would pass for an old one.
  const auto before = spooled();
  testing_support::ChildProcess daemon({program});
  const bool asked = waitForLocalSecurity() && requestInventory();
  std::optional<fs::path> event;
  // The loop is skipped when the request did not get through; otherwise it polls for about 30
  // seconds, 600 times 50 ms.
  for (int attempt = 0; asked && attempt < 600 && !event; ++attempt) {
    // The inner loop does not stop at the first match, so with several new files in one listing
    // the last one listed is shown.
    for (const auto& file : spooled())
      if (std::ranges::find(before, file) == before.end()) event = file;
    if (!event) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  daemon.kill(SIGTERM);
  daemon.wait();

  printDaemonRunLog("zvlocalsecurityd", daemon.pid());
  if (!event) {
    fmt::print("zvlocalsecurityd spooled no event: {}\n", daemon.standardError());
    return 1;
  }
  printAccounts(*event);
  return 0;
}

}  // namespace demo
