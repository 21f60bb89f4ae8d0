/*
 * Stores client items as pairs of files and serves them to the agent as JSON, signed properly or
 * in one of several deliberately wrong ways. The metadata and the unsigned XML are written by put
 * and joined again by read; signing waits until clientItems asks for an item, then runs xmlsec1
 * and keeps the result in memory. The methods read, readAll, wireItem and sign take no lock
 * themselves: the digest and item queries lock the mutex first and hold it throughout.
 */
#include "testing/devserver/DevClientItemStore.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevNamespaces.h"

namespace devserver {
namespace {

// These names are written to the metadata files and go into the item hashes. Renaming one changes
// the hashes and makes files with the old name read as "signed".
const std::map<DevClientItemStore::Form, std::string>& formNames() {
  static const std::map<DevClientItemStore::Form, std::string> names{
      {DevClientItemStore::Form::signedEnveloped, "signed"},
      {DevClientItemStore::Form::tampered, "tampered"},
      {DevClientItemStore::Form::unsigned_, "unsigned"},
      {DevClientItemStore::Form::foreignKey, "foreign"},
      {DevClientItemStore::Form::detachedOnly, "detached"}};
  return names;
}

DevClientItemStore::Form formNamed(const std::string& name) {
  for (const auto& [form, text] : formNames())
    if (text == name) return form;
  return DevClientItemStore::Form::signedEnveloped;
}

// An enveloped signature over the whole document with RSA-SHA256, left for the signing tool
// to complete.
constexpr const char* kSignatureTemplate =
    R"(<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo>)"
    R"(<CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>)"
    R"(<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>)"
    R"(<Reference URI=""><Transforms>)"
    R"(<Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>)"
    R"(</Transforms><DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>)"
    R"(<DigestValue/></Reference></SignedInfo><SignatureValue/>)"
    R"(<KeyInfo><X509Data/></KeyInfo></Signature>)";

// A file that cannot be opened gives empty text, not an error.
std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high half comes first, so the byte 0x3f becomes "3f".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

std::string upper(std::string text) {
  // The character is taken as unsigned because toupper is undefined for negative values other than
  // EOF.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The 36-character hyphenated form, either case: the only ids that may name a file here.
bool isGuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0)
      return false;
  }
  return true;
}

void putOptional(nlohmann::ordered_json& json, const char* key,
                 const std::optional<std::string>& value) {
  // Without a value the key is left out altogether, not written as null.
  if (value) json[key] = *value;
}

}  // namespace

DevClientItemStore::DevClientItemStore(std::filesystem::path folder,
                                       std::filesystem::path workFolder,
                                       DevCertificateAuthority::Issued signer,
                                       DevCertificateAuthority::Issued foreignSigner)
    : folder_(std::move(folder)),
      workFolder_(std::move(workFolder)),
      signer_(std::move(signer)),
      foreignSigner_(std::move(foreignSigner)) {
  std::filesystem::create_directories(folder_);
  std::filesystem::create_directories(workFolder_);
}

void DevClientItemStore::put(const Item& item) {
  // Ids that differ only in case share one pair of files; read and remove fold them the same way.
  const auto id = upper(item.itemId);
  nlohmann::ordered_json meta;
  putOptional(meta, "TypeId", item.typeId);
  putOptional(meta, "SubTypeId", item.subtypeId);
  putOptional(meta, "ClientClassId", item.clientClassId);
  meta["Applicable"] = item.applicable;
  meta["Form"] = formNames().at(item.form);
  std::lock_guard lock(mutex_);
  writeText(folder_ / (id + ".json"), meta.dump(2));
  // The XML is written again even when only the metadata changed. That renews its modification
  // time, which clientItemDigests compares, so such a change is reported too.
  writeText(folder_ / (id + ".xml"), item.xml);
}

void DevClientItemStore::remove(const std::string& itemId) {
  const auto id = upper(itemId);
  std::lock_guard lock(mutex_);
  // Removing a file that does not exist is no error, so an unknown id is simply ignored.
  std::filesystem::remove(folder_ / (id + ".json"));
  std::filesystem::remove(folder_ / (id + ".xml"));
}

std::optional<DevClientItemStore::Item> DevClientItemStore::read(const std::string& itemId) const {
  const auto id = upper(itemId);
  const auto xmlFile = folder_ / (id + ".xml");
  // The XML file alone decides whether an item exists.
  if (!std::filesystem::is_regular_file(xmlFile)) return std::nullopt;
  Item item{.itemId = id, .xml = readText(xmlFile)};
  // Parsing without exceptions turns missing or broken metadata into a value that is no object.
  // The item is then returned with its XML and its default fields.
  const auto meta = nlohmann::json::parse(readText(folder_ / (id + ".json")), nullptr, false);
  if (meta.is_object()) {
    // Each key is paired with the field it fills; a key that is absent or not a string leaves its
    // field unset.
    for (const auto& [key, field] :
         {std::pair{"TypeId", &item.typeId}, std::pair{"SubTypeId", &item.subtypeId},
          std::pair{"ClientClassId", &item.clientClassId}})
      if (meta.contains(key) && meta[key].is_string()) *field = meta[key].get<std::string>();
    item.applicable = meta.value("Applicable", false);
    item.form = formNamed(meta.value("Form", "signed"));
  }
  return item;
}

std::vector<DevClientItemStore::Item> DevClientItemStore::readAll() const {
  std::vector<Item> items;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    // Going by the XML files alone visits each pair once. The order is whatever the directory
    // yields.
    if (entry.path().extension() != ".xml") continue;
    if (auto item = read(entry.path().stem().string())) items.push_back(std::move(*item));
  }
  return items;
}

std::string DevClientItemStore::hashOf(const Item& item) const {
  // The hash covers the form and the stored XML, not the signed result. Switching an item from
  // "signed" to "tampered" therefore changes its hash although the XML is the same.
  return sha256Hex(formNames().at(item.form) + "\n" + item.xml);
}

nlohmann::json DevClientItemStore::digestOf(const Item& item) const {
  nlohmann::ordered_json digest;
  digest["$type"] = agentNamespace("ClientItems/:ClientItemDigest");
  digest["ItemId"] = item.itemId;
  digest["Hash"] = hashOf(item);
  // Converting to plain json sorts the keys; "$type" still comes first because "$" sorts before
  // letters.
  return digest;
}

nlohmann::json DevClientItemStore::applicablePolicies() const {
  std::lock_guard lock(mutex_);
  auto digests = nlohmann::json::array();
  for (const auto& item : readAll())
    if (item.applicable) digests.push_back(digestOf(item));
  return digests;
}

nlohmann::json DevClientItemStore::clientItemDigests(std::int64_t modifiedAfter) const {
  std::lock_guard lock(mutex_);
  auto digests = nlohmann::json::array();
  for (const auto& item : readAll()) {
    struct stat status {};
    const auto file = folder_ / (item.itemId + ".xml");
    // Items changed in the very second asked for are included: a digest too many costs the
    // agent nothing, one too few would be missed.
    if (::stat(file.c_str(), &status) == 0 && status.st_mtime >= modifiedAfter)
      digests.push_back(digestOf(item));
  }
  return digests;
}

std::expected<nlohmann::json, std::string> DevClientItemStore::clientItems(
    const nlohmann::json& ids) const {
  if (!ids.is_array()) return std::unexpected("the body is not an array of ids");
  std::lock_guard lock(mutex_);
  auto items = nlohmann::json::array();
  for (const auto& id : ids) {
    // The id becomes part of a file name, so its shape is checked before read: text such as "../x"
    // must not reach the path. One bad id rejects the whole request.
    if (!id.is_string() || !isGuid(id.get<std::string>()))
      return std::unexpected("the body is not an array of ids");
    const auto item = read(id.get<std::string>());
    // A well-formed id without an item is skipped, so the answer can be shorter than the request.
    // An id given twice is answered twice.
    if (!item) continue;
    auto wire = wireItem(*item);
    if (!wire) return std::unexpected(wire.error());
    items.push_back(std::move(*wire));
  }
  return items;
}

std::expected<nlohmann::json, std::string> DevClientItemStore::wireItem(const Item& item) const {
  std::string xml = item.xml;
  std::optional<std::vector<std::string>> detached;
  switch (item.form) {
    case Form::unsigned_:
      break;
    case Form::signedEnveloped:
    case Form::tampered: {
      // Both forms start from the same genuine signature. The change for the tampered form is made
      // to a copy, so the cached document stays intact.
      auto signedXml = sign(item.xml, signer_);
      if (!signedXml) return std::unexpected(signedXml.error());
      xml = *signedXml;
      // A changed element inside the signed content: the digest no longer matches.
      if (item.form == Form::tampered) xml.insert(xml.find("<Signature"), "<Tampered/>");
      break;
    }
    // The signature is consistent in itself; only the key and certificate behind it differ from
    // the usual signer's.
    case Form::foreignKey: {
      auto signedXml = sign(item.xml, foreignSigner_);
      if (!signedXml) return std::unexpected(signedXml.error());
      xml = *signedXml;
      break;
    }
    case Form::detachedOnly: {
      // A genuine server-signed document that says nothing about this item.
      auto other =
          sign("<DetachedSignature><Note>any document</Note></DetachedSignature>", signer_);
      if (!other) return std::unexpected(other.error());
      // The item's own XML stays unsigned here, and the unrelated document travels beside it.
      detached = std::vector<std::string>{*other};
      break;
    }
  }
  nlohmann::ordered_json wire;
  wire["$type"] = agentNamespace("ClientItems/:ClientItem2");
  putOptional(wire, "ClientClassId", item.clientClassId);
  // Taken from the stored item, so it equals the hash in the item's digest whatever the signing
  // added.
  wire["Hash"] = hashOf(item);
  wire["ItemId"] = item.itemId;
  putOptional(wire, "SubTypeId", item.subtypeId);
  putOptional(wire, "TypeId", item.typeId);
  wire["Xml"] = xml;
  if (detached) wire["DetachedSignatures"] = *detached;
  return wire;
}

std::expected<std::string, std::string> DevClientItemStore::sign(
    const std::string& xml, const DevCertificateAuthority::Issued& key) const {
  // The certificate path is part of the key, so the same XML signed by both signers gets two
  // entries.
  const auto cacheKey = sha256Hex(key.certificate.string() + "\n" + xml);
  if (auto cached = signedCache_.find(cacheKey); cached != signedCache_.end())
    return cached->second;
  // The last closing tag is taken as the root's: in "<a><b/></a>" the signature goes between
  // "<b/>" and "</a>". A root written as "<a/>" has no such tag and is refused.
  const auto close = xml.rfind("</");
  if (close == std::string::npos) return std::unexpected("the item XML has no closing root tag");
  // Shared by all stores in the process, so two of them using one work folder do not overwrite
  // each other's files.
  static std::atomic<int> counter{0};
  const auto stem = workFolder_ / ("sign-" + std::to_string(counter++));
  const auto input = stem.string() + ".in.xml";
  const auto output = stem.string() + ".out.xml";
  writeText(input, xml.substr(0, close) + kSignatureTemplate + xml.substr(close));
  // The option takes the key file and, after a comma, its certificate, with which xmlsec1 fills
  // the empty X509Data element.
  auto result = platform::runCommand({"xmlsec1", "--sign", "--privkey-pem",
                                      key.privateKey.string() + "," + key.certificate.string(),
                                      "--output", output, input});
  // Done before the result is checked, so the input file goes away after a failure as well.
  std::filesystem::remove(input);
  if (!result || !result->exitedWith(0)) {
    std::filesystem::remove(output);
    return std::unexpected("xmlsec1 could not sign: " +
                           (result ? result->standardError : result.error()));
  }
  auto signedXml = readText(output);
  std::filesystem::remove(output);
  // Only successes are cached, so a failed signing is tried again at the next request.
  signedCache_[cacheKey] = signedXml;
  return signedXml;
}

}  // namespace devserver
