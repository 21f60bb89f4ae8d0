/*
 * Reads whole files under a size limit and turns their bytes into OpenSSL certificates and keys,
 * or text into a libxml2 document. Certificates and keys pass from readFile to a PEM or DER
 * reader, while parseDocument takes text its caller already holds. Failures come back as text in
 * the expected's error. The OpenSSL steps share the thread's error queue, so openSslError has to
 * follow the failing call directly.
 */
#include "xmlsectool/ToolInputs.h"

#include <libxml/parser.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr std::size_t kMaxKeyFileBytes = 1u << 20;

// Reports the oldest queued error, the one nearest the cause, and drops the rest so that a later
// failure does not pick them up.
std::string openSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not a readable certificate or key";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Keys are never encrypted; a key that asks for a pass phrase is refused, never prompted for.
int noPassPhrase(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The BIO reads the string's own memory without copying it, so the string must outlive the BIO.
// Callers pass files of at most 1 MiB, which keeps the size within an int.
std::unique_ptr<BIO, BioFree> memoryBio(const std::string& bytes) {
  return std::unique_ptr<BIO, BioFree>(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* context) const { OSSL_DECODER_CTX_free(context); }
};

// The agent's keys are RSA keys in PEM: a decoder for that one key type is set up in a fraction
// of the time the generic reader takes to try every type (once per signed event). Nothing when
// the text holds some other key; the generic reader then takes it.
PrivateKeyPtr rsaKeyFromPem(const std::string& text) {
  // The decoder context keeps the address of this pointer and fills it while decoding, so it is
  // declared first and outlives the context.
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &key, "PEM", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder || OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), &noPassPhrase, nullptr) != 1)
    return nullptr;
  // Decoding moves the pointer and shrinks the length, hence the local copies.
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t length = text.size();
  const bool decoded = OSSL_DECODER_from_data(decoder.get(), &data, &length) == 1;
  // A failed attempt is not an error yet: left in the queue, its entries would hide the generic
  // reader's own reason.
  ERR_clear_error();
  if (!decoded) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PrivateKeyPtr(key);
}

}  // namespace

std::expected<std::string, std::string> readFile(const std::string& path, std::size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  std::string bytes;
  char buffer[65536];
  // The last read usually fails for want of a full block but still delivers bytes, which gcount
  // shows. A file of 70000 bytes gives 65536, then 4464, then none, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so at most one block beyond the limit is ever held; a file of
    // exactly maxBytes passes.
    if (bytes.size() > maxBytes) return std::unexpected(path + " is too large");
  }
  if (in.bad()) return std::unexpected("cannot read " + path);
  return bytes;
}

std::expected<CertificatePtr, std::string> readCertificate(const std::string& path,
                                                           CertificateFormat format) {
  auto bytes = readFile(path, kMaxKeyFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto bio = memoryBio(*bytes);
  if (!bio) return std::unexpected(openSslError());
  CertificatePtr certificate(format == CertificateFormat::pem
                                 ? PEM_read_bio_X509_AUX(bio.get(), nullptr, &noPassPhrase, nullptr)
                                 : d2i_X509_bio(bio.get(), nullptr));
  if (!certificate) return std::unexpected(path + ": " + openSslError());
  return certificate;
}

std::expected<PrivateKeyPtr, std::string> readPrivateKey(const std::string& path) {
  auto bytes = readFile(path, kMaxKeyFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto key = rsaKeyFromPem(*bytes)) return key;
  auto bio = memoryBio(*bytes);
  if (!bio) return std::unexpected(openSslError());
  PrivateKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassPhrase, nullptr));
  if (!key) return std::unexpected(path + ": " + openSslError());
  return key;
}

std::expected<DocumentPtr, std::string> parseDocument(const std::string& text) {
  // The parser takes the length as an int, and a larger size would not survive the cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected("the input is too large");
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> context(xmlNewParserCtxt(),
                                                                       &xmlFreeParserCtxt);
  if (!context) return std::unexpected("the XML parser could not be set up");
  // XML_PARSE_NOENT, XML_PARSE_DTDLOAD and XML_PARSE_DTDATTR stay off on purpose.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  DocumentPtr document(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()),
                                         nullptr, nullptr, options));
  if (!document || !context->wellFormed || xmlDocGetRootElement(document.get()) == nullptr) {
    const xmlError* error = xmlCtxtGetLastError(context.get());
    // The message belongs to the parser context, which is freed on return, so it is copied here.
    // Its trailing newline is then trimmed to let the caller embed it in a line.
    std::string detail = error != nullptr && error->message != nullptr ? error->message : "";
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return std::unexpected(detail.empty() ? "no root element" : detail);
  }
  return document;
}
