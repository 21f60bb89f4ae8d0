/*
 * Appends copies of strings to the owned list, which a failure leaves unchanged.
 */
#include "base/server/transport/CurlStringList.h"

namespace zv {

bool CurlStringList::append(const std::string& text) {
  curl_slist* extended = curl_slist_append(list_, text.c_str());
  if (!extended) return false;
  list_ = extended;
  return true;
}

}  // namespace zv
