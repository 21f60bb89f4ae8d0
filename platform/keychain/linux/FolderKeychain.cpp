/*
 * Stores certificates and identities as files in one folder and keeps no copy in memory. Listing,
 * adding and deleting all start from storedItems(), which reads the folder afresh and decodes each
 * item file. Adding refuses a certificate already held in the same kind and then creates a new
 * file; deleting removes the files whose contents match. The folder is created only while adding.
 */
#include "platform/keychain/linux/FolderKeychain.h"

#include <algorithm>

#include "platform/keychain/linux/KeychainItemFile.h"

namespace platform {
namespace {

using Kind = KeychainItemFile::Kind;

// Both kinds come back as one type so that callers handle a single list; a certificate held alone
// has an empty privateKeyDer. The caller picks the decoder from the file name's prefix, not from
// the contents.
std::expected<KeychainIdentity, KeychainError> readItem(const KeychainFolder& folder,
                                                        const std::string& name, bool isIdentity) {
  auto contents = folder.readFile(name);
  if (!contents) return std::unexpected(contents.error());
  if (isIdentity) return KeychainItemFile::decodeIdentity(*contents);
  auto certificate = KeychainItemFile::decodeCertificate(*contents);
  if (!certificate) return std::unexpected(certificate.error());
  return KeychainIdentity{std::move(certificate->der), {}, std::move(certificate->label)};
}

// Whether an item that failed to read is simply no item: gone since the listing, a link, not a
// regular file, or bytes that are no item. Anything else means the store could not be read,
// and passing over the item would make it look absent.
bool isNoItem(const KeychainError& error) {
  switch (error.status) {
    case KeychainStatus::NoSuchKeychain:
    case KeychainStatus::InvalidKeychain:
    case KeychainStatus::UnknownFormat:
    case KeychainStatus::Decode:
    case KeychainStatus::Parameter:
      return true;
    // An EACCES arrives as WritePermission and a failed read as IOError; both land here and fail
    // the listing.
    default:
      return false;
  }
}

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

}  // namespace

// path_ is computed from location_, not from the parameter, which has been moved from by then.
// This relies on location_ being declared before path_.
FolderKeychain::FolderKeychain(KeychainLocation location)
    : location_(std::move(location)), path_(location_.path()) {}

std::expected<std::vector<FolderKeychain::StoredItem>, KeychainError> FolderKeychain::storedItems()
    const {
  auto folder = KeychainFolder::open(location_, false);
  if (!folder) return std::unexpected(folder.error());
  // A folder not made yet is an empty keychain, not an error.
  if (!*folder) return std::vector<StoredItem>{};
  auto names = (*folder)->entryNames();
  if (!names) return std::unexpected(names.error());

  std::vector<StoredItem> items;
  for (const auto& name : *names) {
    const bool isIdentity = KeychainItemFile::isItemName(name, Kind::Identity);
    // Names of neither kind, temporary files among them, are passed over without a log line.
    if (!isIdentity && !KeychainItemFile::isItemName(name, Kind::Certificate)) continue;
    auto item = readItem(**folder, name, isIdentity);
    if (!item && !isNoItem(item.error())) return std::unexpected(item.error());
    if (!item) {
      logger_.error("Skipping unreadable keychain item {}: {}", (path_ / name).string(),
                    item.error().description());
      continue;
    }
    items.push_back(StoredItem{name, isIdentity, std::move(*item)});
  }
  return items;
}

std::expected<std::vector<KeychainCertificate>, KeychainError> FolderKeychain::certificates()
    const {
  auto items = storedItems();
  if (!items) return std::unexpected(items.error());
  std::vector<KeychainCertificate> certificates;
  // Identities count as certificates too, so a certificate held alone and also as an identity
  // appears twice. Names are sorted and "certificate-" comes before "identity-", so those held
  // alone come first.
  for (auto& item : *items) {
    certificates.push_back(
        {std::move(item.contents.certificateDer), std::move(item.contents.label)});
  }
  return certificates;
}

std::expected<std::vector<KeychainIdentity>, KeychainError> FolderKeychain::identities() const {
  auto items = storedItems();
  if (!items) return std::unexpected(items.error());
  std::vector<KeychainIdentity> identities;
  for (auto& item : *items) {
    if (item.isIdentity) identities.push_back(std::move(item.contents));
  }
  return identities;
}

std::expected<void, KeychainError> FolderKeychain::addCertificate(const KeychainCertificate& item) {
  return addItem(false, item.der, KeychainItemFile::encode(item));
}

std::expected<void, KeychainError> FolderKeychain::addIdentity(const KeychainIdentity& item) {
  return addItem(true, item.certificateDer, KeychainItemFile::encode(item));
}

std::expected<void, KeychainError> FolderKeychain::addItem(
    bool isIdentity, std::span<const std::uint8_t> certificateDer,
    const std::expected<std::string, KeychainError>& file) {
  // Both add methods pass their encoding result on unchecked; a bad item is refused here, before
  // the folder is read or made.
  if (!file) return std::unexpected(file.error());
  // A file renamed by hand still holds its certificate: compare contents, not names.
  auto existing = storedItems();
  if (!existing) return std::unexpected(existing.error());
  for (const auto& stored : *existing) {
    // The kind is part of the comparison: holding a certificate alone does not prevent adding it
    // as an identity.
    if (stored.isIdentity == isIdentity &&
        sameBytes(stored.contents.certificateDer, certificateDer)) {
      return std::unexpected(KeychainError{KeychainStatus::DuplicateItem, stored.fileName});
    }
  }
  // The folder is made only after the duplicate check, so a refused item creates nothing.
  auto folder = KeychainFolder::open(location_, true);
  if (!folder) return std::unexpected(folder.error());
  const Kind kind = isIdentity ? Kind::Identity : Kind::Certificate;
  // The name comes from the certificate, and createFile() never replaces a file. A second writer
  // adding the same certificate since the listing therefore gets DuplicateItem, as does a name
  // taken by a file that storedItems() skipped.
  return (*folder)->createFile(KeychainItemFile::fileName(kind, certificateDer), *file,
                               location_.owner);
}

std::expected<void, KeychainError> FolderKeychain::deleteCertificate(
    std::span<const std::uint8_t> der) {
  return deleteItems(false, der);
}

std::expected<void, KeychainError> FolderKeychain::deleteIdentity(
    std::span<const std::uint8_t> certificateDer) {
  return deleteItems(true, certificateDer);
}

std::expected<void, KeychainError> FolderKeychain::deleteItems(
    bool identities, std::span<const std::uint8_t> certificateDer) {
  auto items = storedItems();
  if (!items) return std::unexpected(items.error());
  auto folder = KeychainFolder::open(location_, false);
  if (!folder) return std::unexpected(folder.error());
  bool deleted = false;
  // The loop goes on after a match, since a copy under another name would otherwise keep the
  // certificate listed. The first failed removal ends it, and files removed before that stay
  // removed.
  for (const auto& item : *items) {
    if (item.isIdentity != identities || !sameBytes(item.contents.certificateDer, certificateDer)) {
      continue;
    }
    if (auto removed = (*folder)->removeFile(item.fileName); !removed) return removed;
    deleted = true;
  }
  if (!deleted) {
    // An absent item is an error, so a second deletion of the same certificate gives ItemNotFound;
    // the thumbprint tells which one was meant.
    return std::unexpected(
        KeychainError{KeychainStatus::ItemNotFound,
                      "thumbprint " + KeychainItemFile::thumbprint(certificateDer)});
  }
  return {};
}

}  // namespace platform
