// The outgoing HTTP client on libcurl's multi interface: the wait for the
// network is one the client can wake, so a stop request abandons a request
// at once instead of waiting out its time limit.

#include "internal/base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace norvale {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  CURL* curl;
  std::string* body;
  size_t keepOf200;
  size_t keepOfOthers;
  bool cut = false;
};

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  size_t keep = status == 200 ? sink->keepOf200 : sink->keepOfOthers;
  size_t room = keep > sink->body->size() ? keep - sink->body->size() : 0;
  if (len <= room) {
    sink->body->append(data, len);
    return len;
  }
  // Enough read: a short count ends the transfer, which is not a failure.
  sink->body->append(data, room);
  sink->cut = true;
  return 0;
}

// Failures of the peer or of the way to it; the rest (a bad URL, a
// certificate refused) are the caller's to fix and have no kind.
ErrorKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::None;
  }
}

bool appendLine(std::unique_ptr<curl_slist, ListFree>& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) return false;
  (void)list.release();  // the same list, one line longer
  list.reset(head);
  return true;
}

// However a request ends, the handle leaves the multi handle and forgets
// the call's buffers, headers and sink before they go.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_reset(easy_);
  }

 private:
  CURLM* multi_;
  CURL* easy_;
};

}  // namespace

struct HttpClient::Handles {
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<CURLM, MultiFree> multi;
};

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpAnswer> HttpClient::Post(const HttpRequest& r) {
  initCurlOnce();
  if (!handles_) {
    auto h = std::make_unique<Handles>();
    h->easy.reset(curl_easy_init());
    h->multi.reset(curl_multi_init());
    if (!h->easy || !h->multi) return Fail("cannot create an HTTP handle");
    handles_ = std::move(h);
  }
  CURL* c = handles_->easy.get();
  CURLM* multi = handles_->multi.get();

  HttpAnswer answer;
  BodySink sink{c, &answer.body, r.keepOf200, r.keepOfOthers};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const std::string& line : r.headers) {
    if (!appendLine(headers, line.c_str())) return Fail("cannot build the request headers");
  }
  if (!appendLine(headers, "Expect:")) return Fail("cannot build the request headers");

  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // One connection per request: a connection kept between requests minutes
  // apart would mostly meet one the server has closed meanwhile.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limit.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (curl_multi_add_handle(multi, c) != CURLM_OK) {
    curl_easy_reset(c);
    return Fail("cannot start the request");
  }
  Attached attached(multi, c);

  std::stop_callback wake(r.stop, [multi] { curl_multi_wakeup(multi); });
  const int pollMs =
      static_cast<int>((r.cancelled ? kCancelCheck : std::chrono::seconds(1)).count());
  CURLcode rc = CURLE_OK;
  bool abandoned = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Fail(fmt::format("request failed: {}", curl_multi_strerror(mc)));
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    if (r.stop.stop_requested() || (r.cancelled && r.cancelled())) {
      abandoned = true;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
    if (mc != CURLM_OK) return Fail(fmt::format("request failed: {}", curl_multi_strerror(mc)));
  }
  if (abandoned) return Fail(Error("abandoned: stopping", ECANCELED));
  if (rc == CURLE_WRITE_ERROR && sink.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) return Fail(kindOf(rc), errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace norvale
