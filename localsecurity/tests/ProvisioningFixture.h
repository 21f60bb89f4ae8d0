#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "localsecurity/passwords/ClientPasswordStore.h"

namespace localsecurity_test {

// Accounts whose names no machine has, for provisioning, below a folder:
//   users   root 0; the service account _dravik 550 (an administrator, with kServicePassword)
//           unless left out; zvpadm (an administrator, with kProvisioningAdminPassword);
//           zvpold 1200 "Old Name", zvprid 1201, zvpneg 1202, zvpm1 1210, zvpm2 1211,
//           zvpjit 1213, zvpjit2 1214, zvpx1 1215, zvpx2 1216, zvpign 1217, zvpadm 1219, each
//           with a group of its own, and zvpprim 1218 whose primary group is zvdevs;
//   groups  sudo 27 (_dravik, zvpadm), zvdevs 1300 (zvpm1, zvpm2, zvpjit, zvpjit2, zvpx1),
//           zvprint 1301 (none).
inline constexpr const char* kServicePassword = "Serv1ce-Pa55 w0rd";
inline constexpr const char* kProvisioningAdminPassword = "Adm1n-Pa55 w0rd";
void writeProvisioningAccounts(const std::filesystem::path& folder, bool withServiceAccount = true);

// The client password store as the core daemon keeps it, in memory, counting the questions.
class MemoryPasswordStore final : public zv::localsecurity::ClientPasswordStore {
 public:
  struct Entry {
    std::string hash;
    std::string encrypted;
  };
  std::expected<std::optional<std::string>, platform::XpcError> encryptedClientPassword(
      const zv::Uuid& id) override;
  std::optional<std::string> clientPasswordHash(const zv::Uuid& id) override;
  std::expected<bool, platform::XpcError> addEncryptedClientPassword(
      const zv::Uuid& id, const std::string& hash, const std::string& password) override;

  std::map<std::string, Entry> entries;  // by upper-case id
  int questions = 0;
  bool refuseToStore = false;
};

}  // namespace localsecurity_test
