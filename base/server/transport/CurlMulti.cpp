#include "base/server/transport/CurlMulti.h"

#include "base/server/transport/CurlEasy.h"

namespace zv {

std::unique_ptr<CurlMulti> CurlMulti::make() {
  CurlEasy::initialiseLibrary();
  CURLM* handle = curl_multi_init();
  if (!handle) return nullptr;
  return std::unique_ptr<CurlMulti>(new CurlMulti(handle));
}

CurlMulti::~CurlMulti() { curl_multi_cleanup(handle_); }

namespace {

// Whether the request (its header, and with it a body passed in memory) has left.
bool requestSent(CURL* easy) {
  long bytes = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &bytes) == CURLE_OK && bytes > 0;
}

}  // namespace

CURLcode CurlMulti::perform(CURL* easy, const std::function<void()>& meanwhile) {
  bool ranMeanwhile = false;
  const auto runMeanwhile = [&] {
    if (!ranMeanwhile && meanwhile) meanwhile();
    ranMeanwhile = true;
  };
  if (const CURLMcode added = curl_multi_add_handle(handle_, easy); added != CURLM_OK) {
    runMeanwhile();
    return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_FAILED_INIT;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(handle_, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(handle_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (!ranMeanwhile && requestSent(easy)) {
      // curl_multi_perform is called again at once: the work may have taken a while.
      runMeanwhile();
      continue;
    }
    // The wait ends early for the socket and for libcurl's own timers (time-outs, the
    // no-progress check).
    if (curl_multi_poll(handle_, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(handle_, easy);
  runMeanwhile();
  return result;
}

}  // namespace zv
