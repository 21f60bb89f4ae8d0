#pragma once

#include <string>

namespace zv {

// The final reply of an exchange, after any redirects were followed.
struct HttpResponse {
  long statusCode = 0;
  std::string body;
};

}  // namespace zv
