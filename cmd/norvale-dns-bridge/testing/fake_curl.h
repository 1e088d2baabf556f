#pragma once

// A stand-in for libcurl in the general client's tests: a table of curl's
// entry points (CurlApi) over handles that live only in memory. The test
// scripts what "curl" reports (answers, failures, its own timer, sockets to
// watch) and sees every handle made and freed and every option set. As
// with curl, transfers end and call back only inside the client's calls to
// multi_socket_action. One fake at a time: the entry points are plain
// functions and find it through a global.

#include <curl/curl.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/norvale-dns-bridge/curl_api.h"

namespace norvale::bridge::testing {

class FakeCurl {
 public:
  struct Url {
    std::string full;
  };

  struct Easy {
    std::map<CURLoption, long> longs;
    // String options as set; nullopt where a null pointer was set.
    std::map<CURLoption, std::optional<std::string>> texts;
    std::map<CURLoption, curl_slist*> lists;
    void* priv = nullptr;
    curl_write_callback write = nullptr;
    void* writeData = nullptr;
    char* errbuf = nullptr;
    Url* curlu = nullptr;
    bool inMulti = false;
    // What curl reports of the transfer once its answer came.
    long status = 0;
    std::string contentType;
    long version = 0;
    curl_off_t pretransfer = 0;

    // The URL the transfer was last given.
    std::string URL() const;
  };

  FakeCurl();
  ~FakeCurl();
  FakeCurl(const FakeCurl&) = delete;
  FakeCurl& operator=(const FakeCurl&) = delete;

  const CurlApi* Api() const { return &api_; }

  // The transfers on the multi handle, in the order they were added.
  std::vector<Easy*> Running() const;

  // Ends a transfer at curl's next socket action: the answer's status is
  // known, its body goes to the write callback in pieces of `chunk` bytes,
  // and the transfer is done (with CURLE_WRITE_ERROR when the callback
  // stopped it). Asks the client for an immediate timeout, as curl does
  // when it has work.
  void Answer(Easy* e, long status, std::string body, long version = CURL_HTTP_VERSION_1_1,
              size_t chunk = 16384);
  // Ends a transfer with `code`; `text` goes to its error buffer.
  void Fail(Easy* e, CURLcode code, std::string text);
  // curl asks to be called back after `ms` milliseconds (-1: no longer).
  void AskTimer(long ms);
  // curl asks the client to watch socket `fd` for `what` (CURL_POLL_*).
  void Watch(curl_socket_t fd, int what);

  // What the client did.
  int multiInits = 0;
  int easyInits = 0;
  int easyLive = 0;
  int urlLive = 0;
  int slistLive = 0;
  bool multiLive = false;
  int timeoutActions = 0;  // multi_socket_action(CURL_SOCKET_TIMEOUT, ...)
  std::vector<std::pair<curl_socket_t, int>> socketActions;
  long maxHostConnections = 0;
  // A call curl would refuse or that would corrupt it: a handle removed that
  // was not added, a handle cleaned up while on the multi handle, the multi
  // handle cleaned up while handles were on it, a handle used after cleanup.
  std::vector<std::string> misuse;

  // What curl does when asked.
  bool failMultiInit = false;
  bool failEasyInit = false;
  CURLMcode addResult = CURLM_OK;
  // curl's default trust store, as CURLINFO_CAINFO and CURLINFO_CAPATH say.
  std::string caInfo, caPath;

 private:
  struct Ending {
    Easy* e;
    CURLcode code;
    long status;
    std::string body;
    long version;
    size_t chunk;
  };
  struct Entry;
  friend struct Entry;

  Easy* find(CURL* h, const char* what);
  void act();

  CurlApi api_{};
  curl_socket_callback socketFn_ = nullptr;
  void* socketData_ = nullptr;
  curl_multi_timer_callback timerFn_ = nullptr;
  void* timerData_ = nullptr;
  std::vector<std::unique_ptr<Easy>> easies_;
  std::vector<Easy*> running_;
  std::deque<Ending> endings_;
  std::deque<CURLMsg> messages_;
  CURLMsg current_{};
};

}  // namespace norvale::bridge::testing
