#pragma once

#include <chrono>
#include <memory>

#include "base/contracts/model/ReferenceTrackingResolver.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// Lets the filters a command builds resolve the client items they reference, by asking the
// core daemon for each item's XML over a connection of its own. Every line goes to the log of
// the command that made the resolver. A reference chain ends: an item met again on its own
// chain (A to B to A), or a chain deeper than kMaxDepth, resolves to nothing.
class FileInventoryResolver {
 public:
  using XmlLookup = ReferenceTrackingResolver::XmlLookup;

  static constexpr std::size_t kMaxDepth = 16;
  static constexpr std::string_view kTypeName = "FileInventoryResolver";
  static constexpr std::chrono::seconds kDefaultLookupTimeout{60};

  // The core daemon's answer for an item: a new connection to "com.velmora.zvcore" per lookup,
  // waited for at most "clientItemLookupTimeout" of the timing settings. Nothing (with a line)
  // when it has no XML for the id or cannot be asked.
  static XmlLookup coreDaemonLookup(platform::Logger logger);

  static std::shared_ptr<const ClientItemIdResolver> make(XmlLookup lookup,
                                                          platform::Logger logger);
};

}  // namespace zv::fileinventory
