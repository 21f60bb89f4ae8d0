/*
 * Turns client command XML, or the stored item behind a scheduled command, into a Command ready to
 * run. The constructor fills a map from item id to command type, and the XML overload looks up the
 * document's ItemId there and calls that type's make with the shared services. The contract
 * overload only finds the XML and then hands it to the first. Each step that can fail returns its
 * own error, so the caller learns how far the item got.
 */
#include "zvcored/tasks/commands/CommandFactory.h"

#include <algorithm>

#include "base/xml/XmlDocument.h"
#include "zvcored/tasks/commands/maintenance/ShellScriptCommand.h"

namespace zv::tasks {
namespace {

constexpr std::string_view kExpectedRootName = "AgentPowershellCommandContract";
constexpr std::string_view kItemIdElement = "ItemId";

bool isBlank(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

CommandFactory::CommandFactory(CommandServices services)
    : logger_(std::string(Constants::ZVCore::bundleID), "commandfactory"),
      services_(std::move(services)) {
  // The map keeps pointers into the list that registeredCommandTypes() returns by reference, so
  // that list must outlive the factory and not be resized. If two types share an id, the later one
  // wins.
  for (const auto& type : registeredCommandTypes())
    classIdRegistry_.insert_or_assign(type.commandItemId, &type);
  // Runs after the loop because the alias reuses the entry found there; if the shell-script type
  // is not registered, no alias is added.
  const auto shellScript = classIdRegistry_.find(uuidLiteral(ShellScriptCommand::kCommandItemId));
  if (shellScript != classIdRegistry_.end())
    classIdRegistry_.insert_or_assign(uuidLiteral(kShellScriptAliasId), shellScript->second);
}

std::expected<std::unique_ptr<Command>, CommandFactoryError> CommandFactory::makeCommand(
    std::string_view xml) const {
  // Empty text counts as blank too, since all_of is true for no characters.
  if (isBlank(xml)) return std::unexpected(CommandFactoryError::emptyXMLDocument());
  const auto document = XmlDocument::parse(xml);
  if (!document) {
    if (document.error().code == XmlErrorCode::MissingRootElement)
      return std::unexpected(CommandFactoryError::missingRootElement());
    return std::unexpected(
        CommandFactoryError::invalidClientItemXML(document.error().description()));
  }
  const auto root = document->rootElement();
  if (!root) return std::unexpected(CommandFactoryError::missingRootElement());
  if (const auto name = root->localName(); name != kExpectedRootName)
    logger_.debug("Expected {}, found \"{}\"", kExpectedRootName, name);

  const auto itemIds = root->childElements(kItemIdElement);
  // Only the first ItemId counts; later ones are ignored.
  const auto text = itemIds.empty() ? std::string() : itemIds.front().textContent();
  if (text.empty())
    return std::unexpected(CommandFactoryError::missingElement(std::string(kItemIdElement)));
  const auto itemId = Uuid::parse(text);
  if (!itemId)
    return std::unexpected(CommandFactoryError::invalidElement(
        std::string(kItemIdElement),
        "The value " + text + " could not be used to construct a UUID."));
  const auto found = classIdRegistry_.find(*itemId);
  if (found == classIdRegistry_.end())
    return std::unexpected(CommandFactoryError::unrecognizedCommand(*itemId));
  return found->second->make(services_);
}

std::expected<std::unique_ptr<Command>, CommandFailure> CommandFactory::makeCommand(
    const RemoteScheduledClientCommandContract& contract) const {
  const auto store = services_.clientItemManager();
  if (!store) return std::unexpected(CommandFactoryError::cannotResolveClientItem());
  const auto& id = contract.clientCommandId();
  auto item = store->getItem(id);
  if (!item) return std::unexpected(item.error());
  // The store's result has two layers: the outer one holds a store error, the inner one is empty
  // when there is no such item.
  if (!*item) return std::unexpected(CommandFactoryError::missingClientItem(id));
  if (!(*item)->xml) return std::unexpected(CommandFactoryError::clientItemMissingXML(id));
  auto command = makeCommand(*(*item)->xml);
  if (!command) return std::unexpected(command.error());
  return std::move(*command);
}

}  // namespace zv::tasks
