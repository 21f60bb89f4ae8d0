/*
 * Supplies the general screen with the item kinds it counts, its registration check and the text
 * for a "Register" reply.
 */
#include "selfservice/core/screens/general/GeneralScreen.h"

namespace wrenfield {

const std::vector<zv::ClientItemType>& countedClientItemTypes() {
  using zv::ClientItemType;
  // Built on the first call, then shared, so the returned reference stays valid.
  static const std::vector<ClientItemType> types = {
      ClientItemType::agentPolicy(),
      ClientItemType::clientCommand(),
      ClientItemType::applicationAction(),
      ClientItemType::fileFilter(),
      ClientItemType::securityProvisionedResource(),
  };
  return types;
}

bool isRegistered(const std::optional<zv::RawConfig>& configuration) {
  return configuration && configuration->platformId.has_value();
}

StyledText registerOutcome(Reply reply) {
  // An absent reply counts as false.
  if (reply.value_or(false)) return StyledText("Registration initiated.");
  return StyledText("Registration not initiated.", ColorRole::red);
}

}  // namespace wrenfield
