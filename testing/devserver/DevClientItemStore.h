#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/devserver/DevCertificateAuthority.h"

namespace devserver {

// The client items the development server hands out, kept in a folder: "<ID>.xml" holds an
// item's XML as authored, "<ID>.json" its kind ("TypeId", "SubTypeId", "ClientClassId"),
// whether it applies to the agent ("Applicable") and how it is served ("Form"). Files are read
// at every request, so tests and the run script change items by changing files. Served items
// are signed with the server's key in the enveloped whole-document form; the other forms let
// tests check that the agent refuses what it must.
class DevClientItemStore {
 public:
  enum class Form {
    signedEnveloped,  // "signed"
    tampered,         // "tampered": signed, then changed
    unsigned_,        // "unsigned"
    foreignKey,       // "foreign": signed with a key the agent does not trust
    detachedOnly,     // "detached": unsigned, with a server-signed document of its own beside it
  };

  struct Item {
    std::string itemId;  // GUID text, upper case
    std::string xml;
    std::optional<std::string> typeId;
    std::optional<std::string> subtypeId;
    std::optional<std::string> clientClassId;
    bool applicable = false;
    Form form = Form::signedEnveloped;
  };

  DevClientItemStore(std::filesystem::path folder, std::filesystem::path workFolder,
                     DevCertificateAuthority::Issued signer,
                     DevCertificateAuthority::Issued foreignSigner);

  const std::filesystem::path& folder() const { return folder_; }
  // The certificate (PEM) whose key signs the served items.
  const std::filesystem::path& signingCertificate() const { return signer_.certificate; }

  void put(const Item& item);
  void remove(const std::string& itemId);

  // The JSON answers of the three client item routes.
  nlohmann::json applicablePolicies() const;
  nlohmann::json clientItemDigests(std::int64_t modifiedAfter) const;
  // The items of the ids that exist, in the order asked; unknown ids are left out.
  std::expected<nlohmann::json, std::string> clientItems(const nlohmann::json& ids) const;

 private:
  std::vector<Item> readAll() const;
  std::optional<Item> read(const std::string& itemId) const;
  std::string hashOf(const Item& item) const;
  nlohmann::json digestOf(const Item& item) const;
  std::expected<nlohmann::json, std::string> wireItem(const Item& item) const;
  std::expected<std::string, std::string> sign(const std::string& xml,
                                               const DevCertificateAuthority::Issued& key) const;

  std::filesystem::path folder_;
  std::filesystem::path workFolder_;
  DevCertificateAuthority::Issued signer_;
  DevCertificateAuthority::Issued foreignSigner_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> signedCache_;  // by hash and key
};

}  // namespace devserver
