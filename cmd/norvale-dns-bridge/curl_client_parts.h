#pragma once

// The parts of the general client shared by its three files: the client and
// its timing (curl_client.cpp), a transfer's setup and data
// (curl_transfer.cpp), and the sockets curl asks the loop to watch
// (curl_sockets.cpp). Included by those three only: it brings in curl's
// header.

#include <curl/curl.h>

#include <asio/posix/stream_descriptor.hpp>
#include <map>
#include <memory>
#include <string>

#include "cmd/norvale-dns-bridge/curl_api.h"
#include "cmd/norvale-dns-bridge/curl_client.h"

namespace norvale::bridge {

struct CurlEasyFree {
  const CurlApi* api;
  void operator()(CURL* e) const { api->easy_cleanup(e); }
};
struct CurlUrlFree {
  const CurlApi* api;
  void operator()(CURLU* u) const { api->url_cleanup(u); }
};

struct CurlClient::Transfer {
  Transfer(const CurlApi* api, CURL* easy) : api(api), easy(easy, CurlEasyFree{api}) {}

  const CurlApi* api;
  std::unique_ptr<CURL, CurlEasyFree> easy;
  DoHWaiter* waiter = nullptr;
  bool added = false;  // on the multi handle
  std::string body;
  bool capped = false;  // the body reached kMaxDoHBody; the rest was not read
  bool notOK = false;   // the status was not 200; the body was not read
  char errbuf[CURL_ERROR_SIZE];
  // The parsed request URL handed to curl. Requests differ only in their
  // query, so when a URL shares `base` (everything before "?") with the
  // previous one, only the query is replaced and the rest is not parsed
  // again. Null while the transfer uses a plain URL text.
  std::unique_ptr<CURLU, CurlUrlFree> url{nullptr, CurlUrlFree{api}};
  std::string base;
  // The request's own time limit (see CurlClient::due_).
  std::multimap<Clock::time_point, Transfer*>::iterator due;
  bool timed = false;  // ended by that limit; no longer in due_
};

struct CurlClient::Socket {
  Socket(asio::io_context& io, curl_socket_t fd) : fd(fd), sd(io) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor sd;
  int what = 0;
  bool readArmed = false;
  bool writeArmed = false;
  bool gone = false;  // curl is done with the socket (and may reuse its number)
};

struct CurlClient::Callbacks {
  static int socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int timer(CURLM* multi, long timeoutMs, void* userp);
  static size_t write(char* data, size_t size, size_t nmemb, void* userp);
  // The options every transfer keeps from one request to the next.
  static void setUp(const CurlClient& c, Transfer& t);
  static bool caPathHidesBundle(const CurlApi& api);
  static CURLcode setURL(Transfer* t, const std::string& url);
};

}  // namespace norvale::bridge
