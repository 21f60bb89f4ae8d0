/*
 * Gives a stored event its identity, its copying rules and its text forms. The constructor draws
 * the random idx that equality and hashing later combine with the SHA-256. Copying runs through
 * setStoredEvent, which leaves the receiver's idx and signing chain alone, so copy has to carry
 * idx over by itself.
 */
#include "enforcement/policy/records/QELStoredEvent.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <functional>
#include <stdexcept>

namespace qel {
namespace {

template <typename T>
std::string shown(const std::optional<T>& value) {
  if (!value) return "(null)";
  // A plain "{}" would print a bool as "true" or "false"; these texts use 1 and 0.
  if constexpr (std::is_same_v<T, bool>)
    return *value ? "1" : "0";
  else
    return fmt::format("{}", *value);
}

}  // namespace

QELStoredEvent::QELStoredEvent() {
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
    throw std::runtime_error("the random generator failed");
  idx = value;
}

QELStoredEvent QELStoredEvent::copy() const {
  QELStoredEvent event;
  event.idx = idx;
  // The fresh event has no signing chain and setStoredEvent keeps the receiver's, so the copy ends
  // up without one.
  event.setStoredEvent(*this);
  return event;
}

void QELStoredEvent::setStoredEvent(const QELStoredEvent& other) {
  // Both values are copied out first because the whole-object assignment below overwrites them.
  const auto kept = std::make_pair(idx, signingChain);
  *this = other;
  idx = kept.first;
  signingChain = kept.second;
}

bool QELStoredEvent::requiresJustificationOrApproval() const {
  return (approvalTypeId && !approvalTypeId->empty()) || justificationRequired.has_value();
}

bool QELStoredEvent::isEqual(const QELStoredEvent& other) const {
  if (this == &other) return true;
  // Without a SHA-256 on both sides two distinct objects are unequal, even when their idx matches.
  return fileSHA256 && other.fileSHA256 && *fileSHA256 == *other.fileSHA256 && idx == other.idx;
}

// Built from the two fields isEqual compares, so equal events hash alike. An absent idx hashes
// like 0 and an absent SHA-256 adds 0; such collisions are harmless because isEqual still decides.
std::size_t QELStoredEvent::hash() const {
  const std::size_t idxHash = std::hash<std::uint32_t>()(idx.value_or(0));
  const std::size_t shaHash = fileSHA256 ? std::hash<std::string>()(*fileSHA256) : 0;
  return idxHash * 31 + shaHash + 961;
}

std::string QELStoredEvent::description() const {
  return fmt::format("<QELStoredEvent[{}] path={} vnode_id={}>", shown(idx), shown(filePath),
                     shown(vnode_id));
}

std::string QELStoredEvent::debugDescription() const {
  return fmt::format(
      "<QELStoredEvent[{}] path={} vnode_id={} pid={} response={} "
      "kernelResponseDependsOnMessage={} approvalTypeId={} policyId={} executingUser={} "
      "operation={} appBundle={} parentPid={}>",
      shown(idx), shown(filePath), shown(vnode_id), shown(pid), shown(response),
      shown(kernelResponseDependsOnMessage), shown(approvalTypeId), shown(policyId),
      shown(executingUser), shown(operation), shown(appBundle), shown(parentPid));
}

}  // namespace qel
