#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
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
  // When set, the body comes from this file in place of `body`: a small file is read whole, a
  // larger one streamed, so a large upload never sits whole in memory. Only a regular file is
  // sent, never one reached through a link at this name.
  std::filesystem::path bodyFile;
  // A shorter limit for this exchange than the session's total time-out, for a caller that
  // holds something up while it waits.
  std::optional<std::chrono::milliseconds> timeout;
};

}  // namespace zv
