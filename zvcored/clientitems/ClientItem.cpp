/*
 * Converts an item the server sent into the form the database keeps, and renders that form as
 * text.
 */
#include "zvcored/clientitems/ClientItem.h"

#include "base/config/util/StringHelpers.h"
#include "zvcored/clientitems/ClientItem2.h"
#include "zvcored/clientitems/ClientItemProtocol.h"
#include "zvcored/clientitems/StoredTime.h"

namespace zv {
namespace {

// Fails the build here, not at some distant use, when a change to the struct breaks the concept.
static_assert(ClientItemProtocol<ClientItem>);

// Lower case is how the database stores its GUIDs, so a printed id matches the row's text. A
// missing id stays missing.
std::optional<std::string> lowercaseText(const std::optional<Uuid>& id) {
  return id ? std::optional(id->lowercaseString()) : std::nullopt;
}

}  // namespace

ClientItem ClientItem::from(const ClientItem2& item) {
  return ClientItem{.itemId = item.itemId,
                    .clientClassId = item.clientClassId,
                    .typeId = item.typeId,
                    .subtypeId = item.subtypeId,
                    .xml = item.xml,
                    .serverHash = item.hash,
                    .clientHash = item.hash,
                    .lastModifiedTimeAsMillisecondsSince1970 = StoredTime::nowMilliseconds(),
                    .enabled = false};
}

std::string ClientItem::description() const {
  PropertiesDescription properties;
  // The item id, the time and the enabled flag are not optional, so they are listed even when
  // every other field is absent.
  properties.add("itemId", itemId.lowercaseString())
      .add("clientClassId", lowercaseText(clientClassId))
      .add("typeId", lowercaseText(typeId))
      .add("subtypeId", lowercaseText(subtypeId))
      .add("xml", xml)
      .add("serverHash", serverHash)
      .add("clientHash", clientHash)
      .add("lastModifiedTimeAsMillisecondsSince1970",
           std::to_string(lastModifiedTimeAsMillisecondsSince1970))
      .add("enabled", enabled ? "true" : "false");
  return "Client Item\n" + properties.text();
}

}  // namespace zv
