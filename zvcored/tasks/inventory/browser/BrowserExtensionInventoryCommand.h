#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/server/events/DataClass.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/ResourceType.h"
#include "zvcored/tasks/commands/Command.h"
#include "zvcored/tasks/commands/CommandServices.h"
#include "zvcored/tasks/inventory/browser/DiscoveredBrowserExtension.h"
#include "zvcored/tasks/inventory/browser/MacOSUserEnumerator.h"
#include "zvcored/tasks/inventory/browser/SafariScanner.h"

namespace zv::tasks {

// Reports the browser extensions of every local user as one signed inventory event: for each
// home the enumerator lists, Chrome's, Edge's, Firefox's and Safari's extensions. Each distinct
// extension (store, browser, id) becomes one resource with an identity row; each user with a
// security identifier becomes a local-user resource; and the agent's own resource gets one
// inventory row per user and extension found, naming both. Nothing is sent without a platform
// id. Its parameters are not read, and nothing the users' files hold fails the run.
class BrowserExtensionInventoryCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "9dc0f3c3-a842-4abd-a954-6b8875c34f7e";

  // Where the users are found and how Safari is asked; tests give their own.
  struct Sources {
    std::filesystem::path homesFolder = MacOSUserEnumerator::defaultHomesFolder();
    SafariScanner::Enumerate safari = SafariScanner::defaultEnumerate;
  };

  explicit BrowserExtensionInventoryCommand(CommandServices services)
      : BrowserExtensionInventoryCommand(std::move(services), Sources{}) {}
  BrowserExtensionInventoryCommand(CommandServices services, Sources sources);

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

  static const DataClass& browserExtensionIdentity();
  static const DataClass& browserExtensionDetails();
  static const DataClass& browserExtensionInventory();
  static const ResourceType& browserExtension();
  static const ResourceType& browserExtensionStoreIdKey();

 private:
  std::optional<ResourceInventory> ensureLocalUserResource(const std::string& userName,
                                                           InventoryEvent& event,
                                                           const AgentIdentifier& agentId) const;
  void add(const DiscoveredBrowserExtension& extension,
           const std::optional<ResourceInventory>& userResource, InventoryEvent& event) const;

  CommandServices services_;
  Sources sources_;
  platform::Logger logger_;
};

}  // namespace zv::tasks
