/*
 * Describes a failed upload by its kind, a numeric code and a readable sentence, all fixed when
 * one of the factories creates it.
 */
#pragma once

#include <string>

#include "base/server/transport/HttpClientError.h"

namespace zv {

// Why one event file did not reach the management server.
class EventFileUploaderError {
 public:
  enum class Kind { HttpErrorResponse, NoValidEndpoint, Transport };

  static EventFileUploaderError httpErrorResponse(long code);
  static EventFileUploaderError noValidEndpoint();
  static EventFileUploaderError transport(const HttpClientError& error);

  Kind kind() const { return kind_; }
  // The HTTP status for HttpErrorResponse, and 0 for the other two kinds.
  long code() const { return code_; }
  const std::string& description() const { return description_; }

 private:
  // Private, so that kind, code and text are only ever combined by the factories.
  EventFileUploaderError(Kind kind, long code, std::string description)
      : kind_(kind), code_(code), description_(std::move(description)) {}

  Kind kind_;
  long code_;
  std::string description_;
};

}  // namespace zv
