#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "enforcement/policy/config/PolicySnapshot.h"
#include "platform/log/Logger.h"

namespace qel {

class ClientItemDatabaseSession;

// The loaded and ordered policies that the enforcement service and the user application
// evaluate, with the configuration policy, the just-in-time admin request, the provisioned
// groups and the configuration values they came with.
//
// Readers take one immutable snapshot (snapshot()) and keep it for as long as they need
// consistent answers. Writers (reloads, clears, the just-in-time request from the core daemon)
// run one at a time; each builds a new snapshot from the current one and publishes it whole.
//
// The client item database is read as the core daemon leaves it: no path or no enabled policy
// ids empties the policy set; a missing file (set aside, about to be made again), or a file
// that exists but cannot be opened or read (locked past the busy time-out, not a database, a hot
// journal this reader may not roll back) keeps the set loaded before, with an error line. The file
// is opened read-only and is never created. The configuration policy stays in force until a
// configuration row replaces it: a row whose contract cannot be built is skipped, not taken as
// "none".
//
// A policy in force whose new version (its row, or a row it references) cannot be built yet,
// because an item that version newly references is not stored (the core daemon stores a changed
// item before it fetches what it names, and a fetch may fail or be cut short), stays in force as
// it was, with one line naming the items it waits for; a policy new to the set waits for its
// items outside it, and one that lacks an item its version in force was built with is left out.
//
// A load that cannot build every enabled policy with all it references takes what it could
// build, as a policy's own references decide, but for three cases in which it keeps the set
// in force (when one is, and with one error line naming the database and what it lacks):
// the database is not the file that set came from (the core daemon named a new store, as
// after registering again, and fills it after the configuration named it); a row involved is
// there but damaged (its XML cannot be read, which the core daemon puts right by fetching the
// item again); or the reload was started by the database's own change rather than by the
// configuration's (the core daemon writes rows one at a time and names the policies in force
// in the configuration once they are all there).
class QELCurrentConfig {
 public:
  struct Options {
    std::chrono::milliseconds busyTimeout;
    // How long the just-in-time request from the core daemon may take.
    std::chrono::milliseconds jitAdminPolicyInfoTimeout;
    // The "clientItemDatabaseBusyTimeout" and "jitAdminPolicyInfoTimeout" timing settings;
    // 5 s and 15 s by default.
    static Options fromSettings();
  };

  // The subtypes of the rows that hold policies.
  static constexpr std::string_view kConfigurationPolicySubType =
      "D2472570-096B-47BB-AF85-953689AF6867";
  static constexpr std::string_view kApplicationControlPolicySubType =
      "3B307399-B6EE-4605-9C2C-00E107293AC7";

  static QELCurrentConfig& sharedConfig();
  explicit QELCurrentConfig(Options options);
  QELCurrentConfig(const QELCurrentConfig&) = delete;
  QELCurrentConfig& operator=(const QELCurrentConfig&) = delete;

  std::shared_ptr<const PolicySnapshot> snapshot() const;
  bool hasPolicies() const { return snapshot()->hasPolicies(); }
  bool hasConfigPolicy() const { return snapshot()->hasConfigPolicy(); }
  std::shared_ptr<const ApplicationControlConfigPolicyContract> qelConfigPolicy() const {
    return snapshot()->configPolicy;
  }

  // What started a reload: the configuration (its change, or the first load), or a change of
  // the client item database it names.
  enum class Cause { configuration, clientItemDatabase };

  // One reload: the values of the configuration object, then the policy set and the
  // provisioned groups of the database path (logical, resolved through the system root), all
  // read in one transaction and published as one snapshot.
  void reload(const nlohmann::json& configData, const std::optional<std::string>& clientItemsDbPath,
              Cause cause = Cause::configuration);
  // The values of the configuration object alone, for a program that reads no client item
  // database (the user application): no policy set, and nothing to complain about.
  void reloadValues(const nlohmann::json& configData);
  void loadPoliciesFromClientDbPath(const std::optional<std::string>& path);
  void loadProvisionedUserGroupResourceContractsFromClientDbPath(
      const std::optional<std::string>& path);
  void clearPolicies();
  // The policies, the identity values, the groups and the one-time approval duration; not the
  // configuration policy.
  void clearAll();
  void clearProvisionedUserGroupResourceContracts();

  // Asks the core daemon's client service for the just-in-time admin request and keeps its
  // answer; without an answer within the time-out the request's values are none.
  void loadJITAdminPolicyInfo();

 private:
  // The change edits a copy of the current snapshot and says whether it loaded the groups.
  void update(const std::function<bool(PolicySnapshot&)>& change);
  void publish(std::shared_ptr<const PolicySnapshot> snapshot);
  // Whether the policies were read into the draft, or the draft kept those in force.
  enum class PolicyLoad { read, kept };
  PolicyLoad loadPolicies(PolicySnapshot& draft, const std::optional<std::string>& path,
                          ClientItemDatabaseSession* session, Cause cause);
  bool loadGroups(PolicySnapshot& draft, const std::optional<std::string>& path,
                  ClientItemDatabaseSession* session);
  std::unique_ptr<ClientItemDatabaseSession> sessionFor(
      const std::optional<std::string>& path) const;

  // A database file by its place and the file found there.
  struct StoreFile {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    // Seconds and nanoseconds; none where the file system keeps no birth time.
    std::optional<std::pair<std::int64_t, std::uint32_t>> born;
    friend bool operator==(const StoreFile&, const StoreFile&) = default;
  };
  static std::optional<StoreFile> storeFileOf(const std::filesystem::path& file);
  void forgetPoliciesInForce();

  Options options_;
  platform::Logger log_;
  // The database the application-control policies in force were read from; none while there
  // are none. Changed by writers alone.
  std::optional<StoreFile> policiesReadFrom_;
  // The items each application-control policy in force was built from (itself included), by
  // its id in upper case: an item its new version lacks that is not among them is one that
  // version waits for. Changed by writers alone.
  std::map<std::string, std::set<std::string>> referencesInForce_;
  // Held by every writer for the whole of its change.
  std::mutex updateMutex_;
  mutable std::mutex snapshotMutex_;
  std::shared_ptr<const PolicySnapshot> snapshot_;
};

}  // namespace qel
