/*
 * Turns OpenSSL's oldest queued error into text and clears the thread's queue, so later failures
 * don't report stale entries.
 */
#include "base/security/OpenSsl.h"

#include <openssl/err.h>

namespace zv::openssl {

std::string takeErrorText(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace zv::openssl
