/*
 * Defines the failures of XML signing and one wrapper that can hold any of them. Functions return
 * a specific error, which converts to XmlSignatureFailure on the way out; callers then read its
 * text or ask for a particular type.
 */
#pragma once

#include <string>
#include <variant>

#include "base/server/signing/XmlSignatureAlgorithmError.h"
#include "base/xml/XmlError.h"

namespace zv {

struct SignedInfoError {
  enum class Code { missingReferenceElements };
  Code code = Code::missingReferenceElements;
  std::string description() const { return "No <Reference> elements were supplied."; }
};

struct SignatureError {
  enum class Code { couldNotConstructNamespace };
  Code code = Code::couldNotConstructNamespace;
  std::string description() const {
    return "The namespace for the Signature element could not be constructed.";
  }
};

// Built by position as code, then detail, so the order of the fields matters.
struct RSASHASignatureOperatorError {
  enum class Code { couldNotCreateSignature, couldNotVerifySignature };
  Code code;
  std::string detail;
  std::string description() const;
};

struct SignedXmlError {
  enum class Code { unsupportedReferenceUri };
  Code code = Code::unsupportedReferenceUri;
  std::string uri;
  std::string description() const {
    return "The reference URI \"" + uri + "\" is not supported; only the empty URI is.";
  }
};

// Any failure of building, computing or rendering an XML signature.
class XmlSignatureFailure {
 public:
  using Reason = std::variant<SignedInfoError, SignatureError, RSASHASignatureOperatorError,
                              SignedXmlError, XmlSignatureAlgorithmError, XmlError>;

  // Deliberately not explicit: returning std::unexpected(SignedInfoError{}) relies on this
  // conversion. A type that Reason does not list fails to compile.
  template <typename Error>
  XmlSignatureFailure(Error error) : reason_(std::move(error)) {}

  const Reason& reason() const { return reason_; }
  // Null when the reason is of another type. The pointer refers into this object and must not
  // outlive it.
  template <typename Error>
  const Error* as() const {
    return std::get_if<Error>(&reason_);
  }
  // Every type listed in Reason needs a description() method for this to compile.
  std::string description() const {
    return std::visit([](const auto& error) { return error.description(); }, reason_);
  }

 private:
  Reason reason_;
};

}  // namespace zv
