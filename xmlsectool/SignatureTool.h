#pragma once

#include <string>

#include "xmlsectool/ToolInputs.h"

// What the tool did: its exit status, the signed document it writes to standard output (signing
// only) and the message it writes to standard error.
struct ToolOutcome {
  // The document verifies (or was signed).
  static constexpr int kSucceeded = 0;
  // The document does not verify or cannot be signed: a bad or foreign signature, a malformed
  // document or a signature of another shape.
  static constexpr int kRejected = 1;
  // The check could not be made: an unreadable certificate, key or input, or a library that
  // cannot be set up. (2 stays reserved for a tool that could not start.)
  static constexpr int kNotChecked = 3;

  int status = kNotChecked;
  std::string message;
  DocumentPtr signedDocument;
};

// Writes the document as the library writes it, with its XML declaration, in UTF-8, straight to
// the descriptor: a large document is never held a second time as text. Whether all of it went.
bool writeDocument(xmlDoc* document, int fd);

// Completes the XML Signature template of the document at `input` with the private key; the
// certificate must be readable but the template's key information stays as the signer made it.
ToolOutcome signDocument(const std::string& privateKeyPath, const std::string& certificatePath,
                         const std::string& input);

// Checks the document's one enveloped, whole-document signature with the key of the given
// certificate and nothing else.
ToolOutcome verifyDocument(const std::string& certificatePath, CertificateFormat format,
                           const std::string& input);
