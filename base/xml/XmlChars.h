#pragma once

#include <libxml/xmlstring.h>

#include <string>

namespace zv {

// The text as libxml2 takes it: the same bytes, UTF-8.
inline const xmlChar* xmlChars(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

}  // namespace zv
