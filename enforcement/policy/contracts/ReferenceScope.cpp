/*
 * Guards the nested loading of client items. Entering an item yields a copy of the current scope
 * with that item's id added to the chain, or nothing when a cycle, the depth limit or the build
 * count forbids it. The copy has a chain of its own but shares the item records through shared
 * pointers, so what a nested build notes can be read from the top scope.
 */
#include "enforcement/policy/contracts/ReferenceScope.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {

ReferenceScope::ReferenceScope(zv::SqliteDatabase* database) : database_(database) {}

std::string ReferenceScope::normalizedId(std::string_view itemId) {
  std::string id = uppercased(itemId);
  std::erase_if(id, [](char c) { return c == '{' || c == '}'; });
  return id;
}

std::optional<ReferenceScope> ReferenceScope::enter(std::string_view itemId) const {
  static const platform::Logger log = qelCommonLogger(LogCategory::typeLoader);
  auto id = normalizedId(itemId);
  if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) {
    log.error("Client item {} references itself ({} -> {}); it cannot be loaded.", itemId,
              fmt::join(chain_, " -> "), id);
    return std::nullopt;
  }
  // Eight ids fill the chain and a ninth is refused; the message counts the links between items,
  // hence seven.
  if (chain_.size() >= kMaxDepth) {
    log.error("Client item {} lies deeper than {} references; it cannot be loaded.", itemId,
              kMaxDepth - 1);
    return std::nullopt;
  }
  if (exhausted()) {
    // builds_ is set only in entered scopes, so chain_ has a front here.
    if (!std::exchange(builds_->reported, true))
      log.error(
          "Client item {} is dropped: its references would build more than {} client items (the "
          "next was {}); it cannot be loaded.",
          chain_.front(), kMaxBuilds, itemId);
    return std::nullopt;
  }
  ReferenceScope inner(*this);
  // Each item entered from the top is a build of its own, with its own count.
  if (!inner.builds_) inner.builds_ = std::make_shared<Builds>();
  ++inner.builds_->count;
  entered_->push_back(id);
  inner.chain_.push_back(std::move(id));
  return inner;
}

void ReferenceScope::noteDamaged() const {
  damaged_->push_back(chain_.empty() ? std::string("(an item read on its own)") : chain_.back());
}

void ReferenceScope::noteAbsent(std::string_view itemId) const {
  absent_->push_back(normalizedId(itemId));
}

}  // namespace qel
