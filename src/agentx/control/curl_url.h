// Reading the parts of a URL parsed by libcurl.
#pragma once

#include <curl/curl.h>

#include <string>

namespace agentx::control {

// The given part of `u`, or "" when the URL has none.
inline std::string UrlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return "";
  std::string s = v;
  curl_free(v);
  return s;
}

}  // namespace agentx::control
