#pragma once

#include <optional>
#include <string>

#include "base/server/transport/ClientRequestError.h"

namespace zv {

// How an HTTP exchange failed once it was under way. Callers tell the kinds apart; the status
// code, the request layer's own reason and the transport's code come with the kinds they
// belong to.
class HttpClientError {
 public:
  enum class Kind {
    // The request's parameters could not be written as JSON; nothing was sent.
    ParameterEncodingFailed,
    // The reply's status was outside 200 to 299.
    ResponseValidationFailed,
    // The reply was empty where a value was needed, did not decode, or meant "not found".
    ResponseSerializationFailed,
    // The server's certificate was refused, or the exchange would have reached a host that the
    // session has no trust for (a redirect to another host included).
    ServerTrustEvaluationFailed,
    // Connection, name resolution, time-out or any other transport failure.
    SessionTaskFailed,
    ExplicitlyCancelled,
  };
  enum class SerializationReason { InputDataNilOrZeroLength, DecodingFailed, RequestLayer };

  static HttpClientError parameterEncodingFailed(std::string detail);
  static HttpClientError unacceptableStatusCode(int statusCode);
  static HttpClientError zeroLengthInput();
  static HttpClientError decodingFailed(std::string decoderError);
  static HttpClientError serializationFailed(ClientRequestError reason);
  static HttpClientError serverTrustFailed(std::string detail);
  // `transportCode` is libcurl's result code.
  static HttpClientError sessionTaskFailed(int transportCode, std::string detail, bool timedOut);
  static HttpClientError explicitlyCancelled();

  Kind kind() const { return kind_; }
  // The unacceptable status of a validation failure.
  std::optional<int> responseCode() const { return responseCode_; }
  std::optional<SerializationReason> serializationReason() const { return reason_; }
  // The request layer's reason inside a serialization failure (the item was not found).
  std::optional<ClientRequestError> clientRequestError() const { return clientRequestError_; }
  bool isTimedOut() const { return timedOut_; }
  int transportCode() const { return transportCode_; }
  const std::string& detail() const { return detail_; }

  std::string description() const;

 private:
  explicit HttpClientError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<int> responseCode_;
  std::optional<SerializationReason> reason_;
  std::optional<ClientRequestError> clientRequestError_;
  bool timedOut_ = false;
  int transportCode_ = 0;
  std::string detail_;
};

}  // namespace zv
