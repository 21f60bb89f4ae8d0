#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>

namespace zv {

// Sole owner of one libcurl multi handle and the connections its transfers opened. It runs one
// transfer at a time, for a caller that has work of its own to do while a reply is on its way.
class CurlMulti {
 public:
  // Nothing when libcurl cannot make a handle (out of memory).
  static std::unique_ptr<CurlMulti> make();
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Runs the transfer set up on `easy` to its end and returns its result, as curl_easy_perform
  // would. `meanwhile` runs once, on this thread, as soon as the request has been sent (a body
  // in memory leaves with its header), or after the transfer when it ends before that.
  CURLcode perform(CURL* easy, const std::function<void()>& meanwhile);

 private:
  explicit CurlMulti(CURLM* handle) : handle_(handle) {}
  CURLM* handle_;
};

}  // namespace zv
