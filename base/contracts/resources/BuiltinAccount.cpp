/*
 * Turns the children of a list element into accounts, reading each child strictly by position and
 * dropping those that do not fit.
 */
#include "base/contracts/resources/BuiltinAccount.h"

#include <optional>

#include "base/contracts/model/ContractLoggers.h"
#include "base/contracts/model/ContractValues.h"
#include "base/contracts/xml/XmlChildNodes.h"

namespace zv {

namespace {

// Only the exact lower-case words count. "True" or "1" gives no value, which is not the same as
// false: it rejects the whole entry.
std::optional<bool> flag(const XmlNode& node) {
  const auto text = nodeText(node);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<BuiltinAccount> builtinAccount(const XmlNode& entry) {
  const auto parts = childNodes(entry);
  // The count is checked first because the parts are then indexed without further checks.
  if (parts.size() != 4) return std::nullopt;
  const auto isDomain = flag(parts[0]), isGroup = flag(parts[1]), isLocal = flag(parts[2]);
  const auto relativeId = nodeIntegerValue(parts[3]);
  if (!isDomain || !isGroup || !isLocal || !relativeId) return std::nullopt;
  return BuiltinAccount{*isDomain, *isGroup, *isLocal, *relativeId};
}

}  // namespace

std::vector<BuiltinAccount> BuiltinAccount::array(const XmlNode& list) {
  std::vector<BuiltinAccount> accounts;
  for (const auto& entry : childNodes(list)) {
    // A bad entry does not stop the loop, and the others keep their document order.
    if (auto parsed = builtinAccount(entry)) {
      accounts.push_back(*parsed);
    } else {
      contractLogger().error("Invalid BuiltinUser element:\n{}", entry.serialize());
    }
  }
  return accounts;
}

}  // namespace zv
