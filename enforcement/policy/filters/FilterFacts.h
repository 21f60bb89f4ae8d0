#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/PropertyList.h"

namespace qel {

struct PolicySnapshot;

class QELFileInfo;

// What filters read besides the process record: the clock, the local accounts, the users'
// property lists and what the file system says of a path now. While a Scope is open on a
// thread (the evaluator opens one per evaluation), each such fact is looked up once, however
// many filters ask for it; the next evaluation looks again, so a file changed between two
// launches is seen changed.
class FilterFacts {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  class Scope {
   public:
    // Filters read the configuration values of the snapshot being evaluated.
    explicit Scope(std::shared_ptr<const PolicySnapshot> snapshot = nullptr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    struct Cache;

   private:
    Cache* previous_;
    std::unique_ptr<Cache> cache_;
  };

  // The snapshot of the scope, else the shared configuration's current one.
  static std::shared_ptr<const PolicySnapshot> snapshot();
  static std::vector<std::string> inventoryHashAlgorithmIds();

  static std::chrono::system_clock::time_point now();
  // now() in local time.
  static std::tm localNow();
  // An empty clock restores the system clock.
  static void setClockForTesting(Clock clock);

  // The owner and group of the file at the record's path, read when first asked in the scope;
  // nothing when it cannot be read, but within a launch's decision (LaunchFacts) that throws
  // DecisionRefusal instead, as the digests below do.
  struct FileOwnership {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  static std::optional<FileOwnership> ownershipOf(const std::shared_ptr<QELFileInfo>& file);
  // Whether something is at the path (links followed).
  static bool pathExists(const std::string& path);
  // Whether the folders that `holder` keeps as witnesses of paths found missing were already
  // found unchanged in this scope (noteWitnessesUnchanged): the file system is asked about them
  // once per evaluation, however many of its passes look. False outside a scope.
  static bool witnessesUnchanged(const void* holder);
  static void noteWitnessesUnchanged(const void* holder);
  // The file's SHA-1 digest in Base64, as policies list it; nothing when it cannot be read, and
  // within a launch's decision a DecisionRefusal saying why (a filter's answer to a digest it
  // cannot make could let the launch through, whichever its sense).
  static std::shared_ptr<const std::optional<std::string>> sha1Base64Of(
      const std::shared_ptr<QELFileInfo>& file);
  // The file's digests of the scope's inventory algorithms, each in Base64; nothing when the
  // file cannot be read (within a launch's decision, a DecisionRefusal).
  static std::shared_ptr<const std::optional<std::vector<std::string>>> inventoryHashesBase64Of(
      const std::shared_ptr<QELFileInfo>& file);

  // The file's download origins, each lower-cased, in their order; nothing when the file has
  // none recorded.
  static std::shared_ptr<const std::optional<std::vector<std::string>>> lowercaseOriginsOf(
      const std::shared_ptr<QELFileInfo>& file);

  // True the first time the note is taken of the file in the scope, false after that (always
  // true without a scope): a line that every filter of a kind would write about the same file,
  // such as a file's missing origins, is written once per evaluation.
  static bool isFirstNote(const std::shared_ptr<QELFileInfo>& file, std::string_view note);

  static std::optional<std::string> userNameForUid(uid_t uid);
  static bool isUidMemberOfGroupId(uid_t uid, gid_t gid);
  // Whether the local user is a member of the local group (its primary group or a listed
  // member); an error text when the user or the group cannot be looked up.
  static std::expected<bool, std::string> isUserMemberOfGroupNamed(const std::string& userName,
                                                                   const std::string& groupName);

  // A property list in "/Users/<user>/Library/Preferences/" under the system root: read
  // without following a link at its name, only when regular and of modest size. Nothing for a
  // user name that could leave that folder, or a file that is missing or unreadable.
  static std::optional<platform::PlistValue> userPreferences(const std::string& userName,
                                                             std::string_view fileName);
};

}  // namespace qel
