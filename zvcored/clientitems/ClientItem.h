#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

struct ClientItem2;

// One stored client item, one row of the client item database's ClientItem table.
struct ClientItem {
  Uuid itemId;
  std::optional<Uuid> clientClassId;
  std::optional<Uuid> typeId;
  std::optional<Uuid> subtypeId;
  std::optional<std::string> xml;
  std::optional<std::string> serverHash;
  // What synchronisation compares with an incoming copy's hash to tell whether it changed.
  std::optional<std::string> clientHash;
  std::int64_t lastModifiedTimeAsMillisecondsSince1970 = 0;
  // In force for this agent; only synchronisation sets it.
  bool enabled = false;

  // The stored form of an item the server sent, made now (whole seconds) and not enabled; the
  // server's hash becomes both hashes, the detached signatures are not kept.
  static ClientItem from(const ClientItem2& item);

  // "Client Item" and one line per present field.
  std::string description() const;

  friend bool operator==(const ClientItem&, const ClientItem&) = default;
};

}  // namespace zv
