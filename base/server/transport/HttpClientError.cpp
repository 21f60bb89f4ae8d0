/*
 * Builds the error values of an HTTP exchange and words them in English. Each factory sets the
 * kind and just the fields that belong to it, leaving the others at their empty defaults.
 * description() switches on the kind and reads those fields back, so a new kind needs both a
 * factory and a case there.
 */
#include "base/server/transport/HttpClientError.h"

#include <fmt/format.h>

namespace zv {

HttpClientError HttpClientError::parameterEncodingFailed(std::string detail) {
  HttpClientError error(Kind::ParameterEncodingFailed);
  error.detail_ = std::move(detail);
  return error;
}

HttpClientError HttpClientError::unacceptableStatusCode(int statusCode) {
  HttpClientError error(Kind::ResponseValidationFailed);
  error.responseCode_ = statusCode;
  return error;
}

HttpClientError HttpClientError::zeroLengthInput() {
  HttpClientError error(Kind::ResponseSerializationFailed);
  error.reason_ = SerializationReason::InputDataNilOrZeroLength;
  return error;
}

HttpClientError HttpClientError::decodingFailed(std::string decoderError) {
  HttpClientError error(Kind::ResponseSerializationFailed);
  error.reason_ = SerializationReason::DecodingFailed;
  error.detail_ = std::move(decoderError);
  return error;
}

HttpClientError HttpClientError::serializationFailed(ClientRequestError reason) {
  HttpClientError error(Kind::ResponseSerializationFailed);
  error.reason_ = SerializationReason::RequestLayer;
  error.clientRequestError_ = reason;
  return error;
}

HttpClientError HttpClientError::serverTrustFailed(std::string detail) {
  HttpClientError error(Kind::ServerTrustEvaluationFailed);
  error.detail_ = std::move(detail);
  return error;
}

// `timedOut` is not derived from `transportCode`, so the caller must keep them in step:
// HttpSession passes true only with CURLE_OPERATION_TIMEDOUT.
HttpClientError HttpClientError::sessionTaskFailed(int transportCode, std::string detail,
                                                   bool timedOut) {
  HttpClientError error(Kind::SessionTaskFailed);
  error.transportCode_ = transportCode;
  error.detail_ = std::move(detail);
  error.timedOut_ = timedOut;
  return error;
}

HttpClientError HttpClientError::explicitlyCancelled() {
  return HttpClientError(Kind::ExplicitlyCancelled);
}

std::string HttpClientError::description() const {
  switch (kind_) {
    case Kind::ParameterEncodingFailed:
      return "The request body could not be written as JSON: " + detail_;
    case Kind::ResponseValidationFailed:
      // A 404 reads "status code 404."; the fallback 0 would show only for an error made without a
      // code, which no factory here does.
      return fmt::format("The server answered with the unacceptable status code {}.",
                         responseCode_.value_or(0));
    case Kind::ResponseSerializationFailed:
      // Tested first because a RequestLayer error has an empty detail_: falling through would
      // report a decoding failure with no cause.
      if (clientRequestError_) return clientRequestError_->description();
      if (reason_ == SerializationReason::InputDataNilOrZeroLength)
        return "The server's reply was empty where a value was expected.";
      return "The server's reply could not be decoded: " + detail_;
    case Kind::ServerTrustEvaluationFailed:
      return "The server could not be trusted: " + detail_;
    case Kind::SessionTaskFailed:
      // The flag alone picks the wording; the numeric transport code never appears in the text.
      if (timedOut_) return "The request timed out: " + detail_;
      return "The request could not be completed: " + detail_;
    case Kind::ExplicitlyCancelled:
      return "The request was cancelled.";
  }
  return "The request failed.";
}

}  // namespace zv
