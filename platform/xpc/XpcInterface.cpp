/*
 * Finds methods in a protocol's table and runs one incoming call against the exported object.
 * Copies of an interface share one constant table, so entry pointers stay good while any copy
 * lives.
 */
#include "platform/xpc/XpcInterface.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform {

// All empty interfaces share one table, because operator== compares table pointers and two of them
// must be equal.
XpcInterface::XpcInterface() {
  static const auto empty = std::make_shared<const xpc_detail::MethodTable>();
  table_ = empty;
}

bool XpcInterface::conformsTo(std::string_view protocolName) const {
  const auto& names = table_->conformances;
  return std::find(names.begin(), names.end(), protocolName) != names.end();
}

const xpc_detail::MethodEntry* XpcInterface::find(std::string_view name) const {
  for (const auto& entry : table_->methods)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::expected<void, XpcError> XpcExportedObject::invoke(const std::string& method,
                                                        const nlohmann::json& values,
                                                        XpcDecoder& decoder,
                                                        XpcReplySender reply) const {
  const auto* entry = interface_.find(method);
  if (entry == nullptr)
    return std::unexpected(XpcError::transport(
        XpcError::methodUnknown,
        fmt::format("{} has no method {}.",
                    interface_.protocolName().empty() ? "The exported interface"
                                                      : interface_.protocolName(),
                    method)));
  // The gate runs after the lookup and before any decoding, so a refused call costs no decoding
  // and leaves the reply unused.
  if (gate_)
    if (auto allowed = gate_(method); !allowed) return allowed;
  return entry->invoke(object_.get(), values, decoder, std::move(reply));
}

}  // namespace platform
