/*
 * Reports the earliest error queued by OpenSSL, then clears the rest so a later failure cannot
 * pick up stale ones.
 */
#include "pkgcheck/package/SecCall.h"

#include <openssl/err.h>

namespace dravik {

SecCallError takeSecCallError(std::string_view function) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {0, std::string(function) + " failed"};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return {ERR_GET_REASON(code), text};
}

}  // namespace dravik
