/*
 * Turns contract XML into file filters, skipping each text that gives none, so one bad text does
 * not cost the others.
 */
#include "fileinventory/commands/FileInventoryCommand.h"

#include "base/contracts/model/XmlBasedContractFactory.h"

namespace zv::fileinventory {
namespace {

constexpr std::size_t kShownCharacters = 200;

// The first characters of a text, never cut inside a UTF-8 sequence.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    // Continuation bytes are not counted: with a count of 1, a two-byte letter followed by "a"
    // stops at byte 2 and returns the whole letter.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return text.substr(0, at);
}

}  // namespace

std::vector<FileFilter> FileInventoryCommand::fileFilters(
    const std::vector<std::string>& xmlStrings,
    std::shared_ptr<const ClientItemIdResolver> resolver) const {
  std::vector<FileFilter> filters;
  if (xmlStrings.empty()) return filters;
  // Taken before the resolver is moved into the factory, as the log line in the loop still needs
  // it. An empty list returns earlier and never touches the resolver.
  const auto typeName = resolver->typeName();
  const XmlBasedContractFactory factory(std::nullopt, std::move(resolver));
  for (const auto& xml : xmlStrings) {
    auto contract = factory.makeContract(xml);
    if (!contract) {
      logger().error("Failed to construct FileFilterContract ({}) using {} from XML: {}...",
                     contract.error().description(), typeName,
                     firstCharacters(xml, kShownCharacters));
      continue;
    }
    if (auto filter = std::dynamic_pointer_cast<const FilterContract>(*contract))
      filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace zv::fileinventory
