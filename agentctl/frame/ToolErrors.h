#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/xpc/XpcError.h"

namespace zv::agentctl {

// Arguments that do not hold: reported as a usage error of the command (status 64).
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error thrown out of a command's run: "Error: " and its description (status 1).
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command that ends with a status of its own, printing nothing more.
struct ExitCode {
  int status = 0;
};

// An error object as the tool prints it: a domain, a code and, for a failed service manager
// call, the tool's error output under "stderr".
struct ErrorObject {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  std::optional<std::string> standardError;

  static ErrorObject of(const platform::XpcError& error);
  // Domain, code and description. The user information's one entry, the error output, is left
  // out: where there is one it leads the printed line already, and would only be repeated.
  std::string debugDescription() const;
};

// With "stderr": that text, " (", the code, ": ", the debug description, ")"; otherwise "(",
// the code, ") " and the debug description.
std::string errorMessage(const ErrorObject& error);

}  // namespace zv::agentctl
