#pragma once

#include <curl/curl.h>

#include <string>

namespace zv {

// Sole owner of a libcurl string list (request headers, host resolutions).
class CurlStringList {
 public:
  CurlStringList() = default;
  ~CurlStringList() { curl_slist_free_all(list_); }
  CurlStringList(const CurlStringList&) = delete;
  CurlStringList& operator=(const CurlStringList&) = delete;

  // False when libcurl cannot store the text (out of memory).
  bool append(const std::string& text);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace zv
