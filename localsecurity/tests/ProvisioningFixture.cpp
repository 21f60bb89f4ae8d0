/*
 * Builds the account files that provisioning tests work on and stands in for the client password
 * store. The four files are put together as text in one pass over a user table, so passwd, shadow,
 * group and gshadow agree with each other before they are written. The store keeps its entries in
 * a map that tests fill and read directly, and its methods count how often they are asked.
 */
#include "localsecurity/tests/ProvisioningFixture.h"

#include <sys/stat.h>

#include "testing/support/AccountFixtures.h"
#include "testing/support/TempDir.h"

namespace localsecurity_test {

namespace fs = std::filesystem;

void writeProvisioningAccounts(const fs::path& folder, bool withServiceAccount) {
  struct User {
    const char* name;
    int id;
    int group;
    const char* fullName;
  };
  const std::vector<User> users{
      {"zvpold", 1200, 1200, "Old Name"},  {"zvprid", 1201, 1201, "Rid Holder"},
      {"zvpneg", 1202, 1202, "Neg Flags"}, {"zvpm1", 1210, 1210, ""},
      {"zvpm2", 1211, 1211, ""},           {"zvpjit", 1213, 1213, ""},
      {"zvpjit2", 1214, 1214, ""},         {"zvpx1", 1215, 1215, ""},
      {"zvpx2", 1216, 1216, ""},           {"zvpign", 1217, 1217, ""},
      {"zvpprim", 1218, 1300, ""},         {"zvpadm", 1219, 1219, ""}};
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  std::string shadow = "root:*:19000:0:99999:7:::\n";
  std::string group = "root:x:0:\nsudo:x:27:zvpadm\n";
  std::string gshadow = "root:*::\nsudo:*::zvpadm\n";
  if (withServiceAccount) {
    passwd += "_dravik:x:550:550::/var/empty:/usr/bin/false\n";
    shadow +=
        "_dravik:" + testing_support::yescryptHash(kServicePassword) + ":19000:0:99999:7:::\n";
    // Assigned, not appended: _dravik has to join the existing sudo line, and a second sudo line
    // would be a duplicate group.
    group = "root:x:0:\nsudo:x:27:_dravik,zvpadm\n_dravik:x:550:\n";
    gshadow = "root:*::\nsudo:*::_dravik,zvpadm\n_dravik:!::\n";
  }
  for (const auto& user : users) {
    const std::string name = user.name;
    passwd += name + ":x:" + std::to_string(user.id) + ":" + std::to_string(user.group) + ":" +
              user.fullName + ":/home/" + name + ":/bin/bash\n";
    // Only zvpadm gets a real hash here. The "*" of the others matches no password.
    const auto hash = name == "zvpadm" ? testing_support::yescryptHash(kProvisioningAdminPassword)
                                       : std::string("*");
    shadow += name + ":" + hash + ":19000:0:99999:7:::\n";
    // A user whose two numbers differ gets no group of its own. zvpprim (1218, 1300) therefore
    // belongs to zvdevs by primary group alone and is missing from its member list.
    if (user.id == user.group) {
      group += name + ":x:" + std::to_string(user.id) + ":\n";
      gshadow += name + ":!::\n";
    }
  }
  group += "zvdevs:x:1300:zvpm1,zvpm2,zvpjit,zvpjit2,zvpx1\nzvprint:x:1301:\n";
  gshadow += "zvdevs:!::zvpm1,zvpm2,zvpjit,zvpjit2,zvpx1\nzvprint:!::\n";
  testing_support::writeFile(folder / "etc/passwd", passwd);
  testing_support::writeFile(folder / "etc/shadow", shadow);
  ::chmod((folder / "etc/shadow").c_str(), 0640);
  testing_support::writeFile(folder / "etc/group", group);
  testing_support::writeFile(folder / "etc/gshadow", gshadow);
  ::chmod((folder / "etc/gshadow").c_str(), 0640);
}

std::expected<std::optional<std::string>, platform::XpcError>
MemoryPasswordStore::encryptedClientPassword(const zv::Uuid& id) {
  ++questions;
  const auto found = entries.find(id.uuidString());
  if (found == entries.end()) return std::nullopt;
  return found->second.encrypted;
}

// Counts as a question like the other two methods, so a count of 0 shows that the store was not
// used at all.
std::optional<std::string> MemoryPasswordStore::clientPasswordHash(const zv::Uuid& id) {
  ++questions;
  const auto found = entries.find(id.uuidString());
  if (found == entries.end()) return std::nullopt;
  return found->second.hash;
}

std::expected<bool, platform::XpcError> MemoryPasswordStore::addEncryptedClientPassword(
    const zv::Uuid& id, const std::string& hash, const std::string& password) {
  ++questions;
  // A refusal is a plain false and not an error value, and it leaves an older entry in place.
  // Otherwise the entry under the same identifier is replaced.
  if (refuseToStore) return false;
  entries[id.uuidString()] = {hash, password};
  return true;
}

}  // namespace localsecurity_test
