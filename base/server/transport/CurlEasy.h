#pragma once

#include <curl/curl.h>

#include <memory>

namespace zv {

// Sole owner of one libcurl easy handle and the connections it opened.
class CurlEasy {
 public:
  // Nothing when libcurl cannot make a handle (out of memory).
  static std::unique_ptr<CurlEasy> make();
  // libcurl's global set-up, done once before the first handle of any kind.
  static void initialiseLibrary();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }
  // Clears every option set for the previous transfer; open connections stay.
  void reset() { curl_easy_reset(handle_); }

  template <typename Value>
  CURLcode set(CURLoption option, Value value) {
    return curl_easy_setopt(handle_, option, value);
  }

 private:
  explicit CurlEasy(CURL* handle) : handle_(handle) {}
  CURL* handle_;
};
}  // namespace zv
