#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/config/util/Url.h"

namespace zv {

// One request as the session sends it.
struct HttpRequest {
  enum class Method { Get, Post };

  Method method = Method::Get;
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace zv
