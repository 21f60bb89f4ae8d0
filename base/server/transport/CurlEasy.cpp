#include "base/server/transport/CurlEasy.h"

#include <mutex>

namespace zv {

void CurlEasy::initialiseLibrary() {
  // Global set-up is not safe to race with other threads' first transfers.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<CurlEasy> CurlEasy::make() {
  initialiseLibrary();
  CURL* handle = curl_easy_init();
  if (!handle) return nullptr;
  return std::unique_ptr<CurlEasy>(new CurlEasy(handle));
}

CurlEasy::~CurlEasy() { curl_easy_cleanup(handle_); }

}  // namespace zv
