#include "cmd/norvale-dns-bridge/curl_api.h"

#include <dlfcn.h>

#include <fmt/format.h>

#ifndef NORVALE_LIBCURL
#ifdef __APPLE__
#define NORVALE_LIBCURL "libcurl.4.dylib"
#else
#define NORVALE_LIBCURL "libcurl.so.4"
#endif
#endif

namespace norvale::bridge {
namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string why;
};

template <class F>
bool resolve(void* lib, const char* name, F& out, std::string& why) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    why = fmt::format("{} has no {}", NORVALE_LIBCURL, name);
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

Loaded load() {
  Loaded l;
  // Kept for the life of the process: never unloaded.
  void* lib = ::dlopen(NORVALE_LIBCURL, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    l.why = fmt::format("load {}: {}", NORVALE_LIBCURL, err != nullptr ? err : "unknown error");
    return l;
  }
  CurlApi& a = l.api;
  bool ok = resolve(lib, "curl_global_init", a.global_init, l.why) &&
            resolve(lib, "curl_easy_init", a.easy_init, l.why) &&
            resolve(lib, "curl_easy_setopt", a.easy_setopt, l.why) &&
            resolve(lib, "curl_easy_getinfo", a.easy_getinfo, l.why) &&
            resolve(lib, "curl_easy_cleanup", a.easy_cleanup, l.why) &&
            resolve(lib, "curl_easy_strerror", a.easy_strerror, l.why) &&
            resolve(lib, "curl_multi_init", a.multi_init, l.why) &&
            resolve(lib, "curl_multi_setopt", a.multi_setopt, l.why) &&
            resolve(lib, "curl_multi_add_handle", a.multi_add_handle, l.why) &&
            resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle, l.why) &&
            resolve(lib, "curl_multi_socket_action", a.multi_socket_action, l.why) &&
            resolve(lib, "curl_multi_info_read", a.multi_info_read, l.why) &&
            resolve(lib, "curl_multi_cleanup", a.multi_cleanup, l.why) &&
            resolve(lib, "curl_multi_strerror", a.multi_strerror, l.why) &&
            resolve(lib, "curl_slist_append", a.slist_append, l.why) &&
            resolve(lib, "curl_slist_free_all", a.slist_free_all, l.why) &&
            resolve(lib, "curl_url", a.url, l.why) &&
            resolve(lib, "curl_url_cleanup", a.url_cleanup, l.why) &&
            resolve(lib, "curl_url_set", a.url_set, l.why) &&
            resolve(lib, "curl_url_get", a.url_get, l.why) &&
            resolve(lib, "curl_free", a.free, l.why);
  if (!ok) return l;
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.why = fmt::format("initialise {}: error {}", NORVALE_LIBCURL, static_cast<int>(rc));
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const CurlApi* LoadCurl(std::string& why) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace norvale::bridge
