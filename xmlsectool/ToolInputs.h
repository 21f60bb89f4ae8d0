#pragma once

#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>

// The tool's inputs read with the libraries directly, so that the tool starts with nothing but
// libxml2, the XML security library and OpenSSL loaded.

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DocumentFree {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using CertificatePtr = std::unique_ptr<X509, X509Free>;
using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using DocumentPtr = std::unique_ptr<xmlDoc, DocumentFree>;

enum class CertificateFormat { pem, der };

// A whole file, refused beyond `maxBytes`; the error names the file and the reason.
std::expected<std::string, std::string> readFile(const std::string& path, std::size_t maxBytes);

// PEM through OpenSSL's AUX reader: the agent's certificate is in the "TRUSTED CERTIFICATE"
// form that "openssl x509 -setalias" writes; the plain form reads as well.
std::expected<CertificatePtr, std::string> readCertificate(const std::string& path,
                                                           CertificateFormat format);
// An unencrypted private key in PEM; never asks for a pass phrase.
std::expected<PrivateKeyPtr, std::string> readPrivateKey(const std::string& path);

// Parses text from outside: no network, no DTD loading, no entity substitution; a document
// that is not well formed is an error.
std::expected<DocumentPtr, std::string> parseDocument(const std::string& text);
