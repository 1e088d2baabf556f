#pragma once

// libcurl, loaded the first time the bridge needs it. The DoH endpoint's
// traffic runs over the bridge's own HTTP/2 client; curl carries only what
// that client leaves to it (a server without HTTP/2, redirects, unusual
// URLs). Linking curl would load it, and the two dozen libraries it pulls
// in, into every bridge for the life of the process, which roughly doubled
// the bridge's resident memory; loaded on demand, a bridge that never needs
// curl never pays for it.

#include <curl/curl.h>

#include <string>

namespace norvale::bridge {

// The entry points the bridge uses, resolved from the loaded library.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// Loads the library once per process (safe from any thread) and calls
// curl_global_init. Null when it cannot be loaded or lacks an entry point;
// `why` then says what went wrong (the same text on every later call).
const CurlApi* LoadCurl(std::string& why);

}  // namespace norvale::bridge
