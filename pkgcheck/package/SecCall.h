#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace dravik {

// A failed OpenSSL call: the reason code of the error it queued (0 when it queued none) and a
// readable text.
struct SecCallError {
  int status = 0;
  std::string description;
};

// The error OpenSSL queued for a failed call (the queue is emptied), or "<function> failed"
// when it queued none.
SecCallError takeSecCallError(std::string_view function);

// Turns the result of one OpenSSL call into a value or an error, so that the package checks
// handle every call's failure the same way: a null pointer, or an int other than 1, fails.
template <typename T>
std::expected<T, SecCallError> secCall(T result, std::string_view function) {
  bool succeeded;
  if constexpr (std::is_pointer_v<T>)
    succeeded = result != nullptr;
  else
    succeeded = result == 1;
  if (!succeeded) return std::unexpected(takeSecCallError(function));
  return result;
}

}  // namespace dravik
