#pragma once

#include <string.h>

#include <string>

namespace zv::localsecurity {

// A password held only for the moment it is needed: zeroed when it goes out of scope.
struct Secret {
  std::string value;
  Secret() = default;
  explicit Secret(std::string text) : value(std::move(text)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { explicit_bzero(value.data(), value.size()); }
};

}  // namespace zv::localsecurity
