#include "xmlsectool/SignatureTool.h"

#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <xmlsec/crypto.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <memory>

#include "xmlsectool/XmlSecLibrary.h"

namespace {

// Events and client items are far below this; anything larger is not ours.
constexpr std::size_t kMaxInputBytes = 256u << 20;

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
  return ToolOutcome{status, std::move(message), nullptr};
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
  DocumentPtr document;
  xmlNode* signature;
};

// Reading and parsing the input: an unreadable file could not be checked (3), a malformed
// document or one without a signature that covers a document does not verify (1).
std::expected<ParsedInput, ToolOutcome> parseInput(const std::string& input) {
  auto text = readFile(input, kMaxInputBytes);
  if (!text) return std::unexpected(outcome(ToolOutcome::kNotChecked, text.error()));
  auto document = parseDocument(*text);
  if (!document)
    return std::unexpected(
        outcome(ToolOutcome::kRejected,
                "the input is not a well-formed XML document: " + document.error()));
  xmlNode* signature =
      xmlSecFindNode(xmlDocGetRootElement(document->get()), xmlSecNodeSignature, xmlSecDSigNs);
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
  auto privateKey = readPrivateKey(privateKeyPath);
  if (!privateKey)
    return outcome(ToolOutcome::kNotChecked, "cannot read the private key: " + privateKey.error());
  if (auto certificate = readCertificate(certificatePath, CertificateFormat::pem); !certificate)
    return outcome(ToolOutcome::kNotChecked, "cannot read the certificate: " + certificate.error());
  auto parsed = parseInput(input);
  if (!parsed) return std::move(parsed.error());

  auto context = restrictedContext();
  KeyPtr key = keyFrom(privateKey->get());
  if (!context || !key)
    return outcome(ToolOutcome::kNotChecked, "the signing context could not be set up");
  context->signKey = key.release();
  if (xmlSecDSigCtxSign(context.get(), parsed->signature) < 0)
    return outcome(ToolOutcome::kRejected, "the signature template could not be completed");
  return ToolOutcome{ToolOutcome::kSucceeded, {}, std::move(parsed->document)};
}

ToolOutcome verifyDocument(const std::string& certificatePath, CertificateFormat format,
                           const std::string& input) {
  auto certificate = readCertificate(certificatePath, format);
  if (!certificate)
    return outcome(ToolOutcome::kNotChecked, "cannot read the certificate: " + certificate.error());
  auto parsed = parseInput(input);
  if (!parsed) return std::move(parsed.error());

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
  return ToolOutcome{ToolOutcome::kSucceeded, {}, nullptr};
}

bool writeDocument(xmlDoc* document, int fd) {
  // With the UTF-8 encoder characters outside ASCII are written as they are, as an in-memory
  // dump in UTF-8 writes them, rather than as character references.
  xmlOutputBuffer* output = xmlOutputBufferCreateFd(fd, xmlFindCharEncodingHandler("UTF-8"));
  if (output == nullptr) return false;
  return xmlSaveFileTo(output, document, "UTF-8") >= 0;
}
