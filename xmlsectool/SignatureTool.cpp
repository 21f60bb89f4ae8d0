#include "xmlsectool/SignatureTool.h"

#include <libxml/tree.h>
#include <xmlsec/crypto.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <memory>

#include "base/security/SecurityUtilities.h"
#include "base/xml/XmlDocument.h"
#include "platform/files/AtomicFile.h"
#include "xmlsectool/XmlSecLibrary.h"

namespace {

// Events and client items are far below this; anything larger is not ours.
constexpr std::uintmax_t kMaxInputBytes = 256u << 20;

struct DSigContextFree {
  void operator()(xmlSecDSigCtx* context) const { xmlSecDSigCtxDestroy(context); }
};
using DSigContextPtr = std::unique_ptr<xmlSecDSigCtx, DSigContextFree>;

struct KeyFree {
  void operator()(xmlSecKey* key) const { xmlSecKeyDestroy(key); }
};
using KeyPtr = std::unique_ptr<xmlSecKey, KeyFree>;

ToolOutcome outcome(int status, std::string message) {
  const std::string details = XmlSecLibrary::takeMessages();
  if (!details.empty()) message += " (" + details + ")";
  return ToolOutcome{status, {}, std::move(message)};
}

// A key of the XML security library holding the same OpenSSL key.
KeyPtr keyFrom(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
  xmlSecKeyData* data = xmlSecOpenSSLEvpKeyAdopt(key);
  if (data == nullptr) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  KeyPtr wrapped(xmlSecKeyCreate());
  if (!wrapped || xmlSecKeySetValue(wrapped.get(), data) < 0) {
    xmlSecKeyDataDestroy(data);
    return nullptr;
  }
  return wrapped;
}

std::expected<zv::Certificate, std::string> readCertificate(const std::string& path,
                                                            CertificateFormat format) {
  if (format == CertificateFormat::pem) {
    // The AUX reader: the agent's certificate is in the "TRUSTED CERTIFICATE" form.
    auto certificate = zv::SecurityUtilities::certificateFromPemFile(path);
    if (!certificate) return std::unexpected(certificate.error().description());
    return *certificate;
  }
  auto bytes = platform::readWholeFile(path, {.maxBytes = 1u << 20});
  if (!bytes) return std::unexpected(path + ": " + bytes.error().message());
  auto certificate = zv::SecurityUtilities::certificateFromDer(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!certificate) return std::unexpected(certificate.error().description());
  return *certificate;
}

// Only the shapes the agent signs: the whole document (the empty URI), canonical XML 1.0,
// SHA-1 or SHA-256 digests, RSA signatures; nothing fetched, no other transform.
DSigContextPtr restrictedContext() {
  DSigContextPtr context(xmlSecDSigCtxCreate(nullptr));
  if (!context) return nullptr;
  context->flags |=
      XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS | XMLSEC_DSIG_FLAGS_STORE_SIGNEDINFO_REFERENCES;
  context->enabledReferenceUris = xmlSecTransformUriTypeEmpty;
  const xmlSecTransformId referenceTransforms[] = {xmlSecTransformEnvelopedId,
                                                   xmlSecTransformInclC14NId, xmlSecTransformSha1Id,
                                                   xmlSecTransformSha256Id};
  const xmlSecTransformId signatureTransforms[] = {
      xmlSecTransformInclC14NId, xmlSecTransformRsaSha1Id, xmlSecTransformRsaSha256Id};
  for (auto id : referenceTransforms)
    if (xmlSecDSigCtxEnableReferenceTransform(context.get(), id) < 0) return nullptr;
  for (auto id : signatureTransforms)
    if (xmlSecDSigCtxEnableSignatureTransform(context.get(), id) < 0) return nullptr;
  return context;
}

struct ParsedInput {
  zv::XmlDocument document;
  xmlNode* signature;
};

// Reading and parsing the input: an unreadable file could not be checked (3), a malformed
// document or one without a signature that covers a document does not verify (1).
std::expected<ParsedInput, ToolOutcome> parseInput(const std::string& input) {
  auto text = platform::readWholeFile(input, {.maxBytes = kMaxInputBytes});
  if (!text)
    return std::unexpected(
        outcome(ToolOutcome::kNotChecked, "cannot read " + input + ": " + text.error().message()));
  // No network, no DTD, no entity substitution: the layer's safe parse.
  auto document = zv::XmlDocument::parse(*text);
  if (!document)
    return std::unexpected(
        outcome(ToolOutcome::kRejected,
                "the input is not a well-formed XML document: " + document.error().description()));
  xmlNode* signature =
      xmlSecFindNode(xmlDocGetRootElement(document->handle()), xmlSecNodeSignature, xmlSecDSigNs);
  if (signature == nullptr)
    return std::unexpected(outcome(ToolOutcome::kRejected, "the input has no XML Signature"));
  if (signature->parent == nullptr || signature->parent->type != XML_ELEMENT_NODE)
    return std::unexpected(
        outcome(ToolOutcome::kRejected, "the signature is the whole document and signs nothing"));
  return ParsedInput{std::move(*document), signature};
}

bool hasEnvelopedTransform(const xmlSecDSigReferenceCtx* reference) {
  for (const xmlSecTransform* transform = reference->transformCtx.first; transform != nullptr;
       transform = transform->next)
    if (transform->id == xmlSecTransformEnvelopedId) return true;
  return false;
}

// One reference, to the whole document, with the enveloped-signature transform: the signature
// then covers everything else in the document, and a detached signature never passes.
bool hasExpectedShape(xmlSecDSigCtx* context) {
  if (xmlSecPtrListGetSize(&context->signedInfoReferences) != 1) return false;
  const auto* reference = static_cast<const xmlSecDSigReferenceCtx*>(
      xmlSecPtrListGetItem(&context->signedInfoReferences, 0));
  return reference != nullptr && reference->uri != nullptr && reference->uri[0] == 0 &&
         hasEnvelopedTransform(reference);
}

}  // namespace

ToolOutcome signDocument(const std::string& privateKeyPath, const std::string& certificatePath,
                         const std::string& input) {
  auto privateKey = zv::SecurityUtilities::privateKeyFromPemFile(privateKeyPath);
  if (!privateKey)
    return outcome(ToolOutcome::kNotChecked,
                   "cannot read the private key: " + privateKey.error().description());
  if (auto certificate = readCertificate(certificatePath, CertificateFormat::pem); !certificate)
    return outcome(ToolOutcome::kNotChecked, "cannot read the certificate: " + certificate.error());
  auto parsed = parseInput(input);
  if (!parsed) return parsed.error();

  auto context = restrictedContext();
  KeyPtr key = keyFrom(privateKey->get());
  if (!context || !key)
    return outcome(ToolOutcome::kNotChecked, "the signing context could not be set up");
  context->signKey = key.release();
  if (xmlSecDSigCtxSign(context.get(), parsed->signature) < 0)
    return outcome(ToolOutcome::kRejected, "the signature template could not be completed");
  return ToolOutcome{ToolOutcome::kSucceeded, parsed->document.serialize(), {}};
}

ToolOutcome verifyDocument(const std::string& certificatePath, CertificateFormat format,
                           const std::string& input) {
  auto certificate = readCertificate(certificatePath, format);
  if (!certificate)
    return outcome(ToolOutcome::kNotChecked, "cannot read the certificate: " + certificate.error());
  auto parsed = parseInput(input);
  if (!parsed) return parsed.error();

  auto context = restrictedContext();
  // Only this key: key information carried in the document is never read.
  KeyPtr key = keyFrom(X509_get0_pubkey(certificate->get()));
  if (!context || !key)
    return outcome(ToolOutcome::kNotChecked, "the verification context could not be set up");
  context->signKey = key.release();
  if (xmlSecDSigCtxVerify(context.get(), parsed->signature) < 0)
    return outcome(ToolOutcome::kRejected, "the signature could not be processed");
  if (context->status != xmlSecDSigStatusSucceeded)
    return outcome(ToolOutcome::kRejected,
                   "the signature does not match the document and the certificate's key");
  if (!hasExpectedShape(context.get()))
    return outcome(ToolOutcome::kRejected,
                   "the signature does not cover the whole document with one enveloped reference");
  XmlSecLibrary::takeMessages();
  return ToolOutcome{ToolOutcome::kSucceeded, {}, {}};
}
