#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/records/ClientItemSummary.h"
#include "zvcored/clientitems/ClientItemDatabase.h"
#include "zvcored/clientitems/ClientItemDigest.h"

namespace zv {

// What a registration hands on to the client item store: the database follows the server the
// reply named, the applicable policies are reconciled, and the shared secret is stored in the
// open database.
class RegistrationClientItems {
 public:
  using Summaries = std::map<Uuid, ClientItemSummary>;

  virtual ~RegistrationClientItems() = default;

  // Whether the database the configuration names is the open one, opened now if it was not;
  // false when it could not be (the one open before stays in use).
  virtual bool updateDatabaseIfNeeded() = 0;
  // The summaries keyed by item id, or the failure's description. A pass that changes the
  // policies in force puts them in force as a synchronisation would: the store's policy cycle
  // runs at once. Nothing, and no change, when applicable policies the server answered after
  // `answered` (the reply's arrival) were applied meanwhile.
  virtual std::expected<std::optional<Summaries>, std::string> processApplicableDigests(
      const std::vector<ClientItemDigest>& digests,
      std::chrono::steady_clock::time_point answered) = 0;
  // The open database, or nullptr when none is open.
  virtual std::shared_ptr<ClientItemDatabase> clientItemDatabase() = 0;
};

}  // namespace zv
