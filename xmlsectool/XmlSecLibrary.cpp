#include "xmlsectool/XmlSecLibrary.h"

#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmlsec.h>

#include <string_view>

namespace {

std::string& messages() {
  static std::string collected;
  return collected;
}

std::string reasonText(int reason) {
  for (std::size_t position = 0; xmlSecErrorsGetCode(position) != 0; ++position)
    if (xmlSecErrorsGetCode(position) == reason) return xmlSecErrorsGetMsg(position);
  return "error " + std::to_string(reason);
}

// The first message of a failure names its cause; the ones after it only trace the callers.
void collect(const char*, int, const char* function, const char* object, const char*, int reason,
             const char* message) {
  std::string& first = messages();
  if (!first.empty()) return;
  first = std::string(function != nullptr ? function : "?") + ": " + reasonText(reason);
  if (object != nullptr && *object != 0 && std::string_view(object) != "unknown")
    first += std::string(" (") + object + ")";
  if (message != nullptr && *message != 0) first += std::string(", ") + message;
}

}  // namespace

std::optional<XmlSecLibrary> XmlSecLibrary::start(std::string& failure) {
  // The tool signs and verifies with one given key: it needs neither the system's OpenSSL
  // configuration nor the tables of every cipher and digest by name, which the backend would
  // otherwise load at each start (one run per event). Settled first, later requests for them
  // are no-ops; the algorithms themselves come from the default provider either way.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                              OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                          nullptr) != 1) {
    failure = "OpenSSL could not be initialised";
    return std::nullopt;
  }
  xmlInitParser();
  if (xmlSecInit() < 0) {
    failure = "the XML security library could not be initialised";
    return std::nullopt;
  }
  if (xmlSecCheckVersion() != 1) {
    xmlSecShutdown();
    failure = "the XML security library is not the version the tool was built with";
    return std::nullopt;
  }
  if (xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0) {
    xmlSecShutdown();
    failure = "the OpenSSL backend of the XML security library could not be initialised";
    return std::nullopt;
  }
  // After initialisation: the library and its backend install printers of their own.
  xmlSecErrorsSetCallback(&collect);
  return XmlSecLibrary();
}

XmlSecLibrary::~XmlSecLibrary() {
  if (!active_) return;
  xmlSecCryptoShutdown();
  xmlSecCryptoAppShutdown();
  xmlSecShutdown();
}

std::string XmlSecLibrary::takeMessages() {
  std::string taken;
  taken.swap(messages());
  return taken;
}
