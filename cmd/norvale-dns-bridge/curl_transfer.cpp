// A transfer of the general client: the options its easy handle carries, the
// request URL it is given, and the answer body it collects.

#include <fmt/format.h>
#include <string>

#include "cmd/norvale-dns-bridge/curl_client_parts.h"

namespace norvale::bridge {

std::string connectToEntry(std::string_view urlHost, std::string_view bootstrapIP) {
  if (bootstrapIP.empty() || urlHost.empty()) return {};
  auto bracket = [](std::string_view h) {
    return h.find(':') != std::string_view::npos ? fmt::format("[{}]", h) : std::string(h);
  };
  // HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT; the empty ports mean "any
  // port" and "the port the URL asked for".
  return fmt::format("{}::{}:", bracket(urlHost), bracket(bootstrapIP));
}

bool CurlClient::Callbacks::caPathHidesBundle(const CurlApi& api) {
#if LIBCURL_VERSION_NUM >= 0x075400
  // A TLS library that reads its trust store from a bundle file can keep the
  // parsed store for later connections; a certificate directory searched per
  // lookup rules that out, so every new connection would parse the whole
  // bundle again (tens of milliseconds). When curl's defaults name both, the
  // bundle alone is used: the system keeps the two in step. Where no bundle
  // file is named (a platform store, or a directory only), the defaults stay
  // as they are.
  std::unique_ptr<CURL, CurlEasyFree> e(api.easy_init(), CurlEasyFree{&api});
  if (!e) return false;
  const char* file = nullptr;
  const char* dir = nullptr;
  return api.easy_getinfo(e.get(), CURLINFO_CAINFO, &file) == CURLE_OK &&
         api.easy_getinfo(e.get(), CURLINFO_CAPATH, &dir) == CURLE_OK && file != nullptr &&
         *file != '\0' && dir != nullptr && *dir != '\0';
#else
  (void)api;
  return false;
#endif
}

void CurlClient::Callbacks::setUp(const CurlClient& c, Transfer& t) {
  const CurlApi& api = *t.api;
  CURL* e = t.easy.get();
  api.easy_setopt(e, CURLOPT_PRIVATE, &t);
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Callbacks::write);
  api.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  api.easy_setopt(e, CURLOPT_HTTPHEADER, c.headers_.get());
  api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kDoHTimeoutMs);
  api.easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  // Wait for a connection that can multiplex rather than opening another.
  api.easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  api.easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  // Never a proxy, whatever http_proxy, https_proxy or ALL_PROXY say.
  api.easy_setopt(e, CURLOPT_PROXY, "");
  api.easy_setopt(e, CURLOPT_NOPROXY, "*");
  api.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  api.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  api.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  if (c.connectTo_) api.easy_setopt(e, CURLOPT_CONNECT_TO, c.connectTo_.get());
  if (c.dropCAPath_) api.easy_setopt(e, CURLOPT_CAPATH, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075700
  api.easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, kCACacheSeconds);
#endif
}

CURLcode CurlClient::Callbacks::setURL(Transfer* t, const std::string& url) {
  const CurlApi& api = *t->api;
  size_t q = url.find('?');
  if (t->url && q != std::string::npos && std::string_view(url).substr(0, q) == t->base &&
      url.find('#', q) == std::string::npos &&
      api.url_set(t->url.get(), CURLUPART_QUERY, url.c_str() + q + 1, 0) == CURLUE_OK) {
    return CURLE_OK;
  }
  // A new base: parse the whole URL once. A URL that curl's parser refuses
  // goes in as text, so the transfer fails with curl's own message.
  if (!t->url) t->url.reset(api.url());
  if (t->url && q != std::string::npos &&
      api.url_set(t->url.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    t->base.assign(url, 0, q);
    return api.easy_setopt(t->easy.get(), CURLOPT_CURLU, t->url.get());
  }
  t->base.clear();
  api.easy_setopt(t->easy.get(), CURLOPT_CURLU, nullptr);
  return api.easy_setopt(t->easy.get(), CURLOPT_URL, url.c_str());
}

size_t CurlClient::Callbacks::write(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  long status = 0;
  t->api->easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // Only a 200 answer's body is of use; stop the transfer here.
    t->notOK = true;
    return 0;
  }
  size_t room = kMaxDoHBody - t->body.size();
  if (n >= room) {
    t->body.append(data, room);
    // What lies beyond the limit is not read: end the transfer.
    t->capped = true;
    return room == n ? n : 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace norvale::bridge
