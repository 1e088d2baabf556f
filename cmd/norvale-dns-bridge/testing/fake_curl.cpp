// libcurl's entry points over in-memory handles, for the general client's
// tests.

#include "cmd/norvale-dns-bridge/testing/fake_curl.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

// The stand-ins keep curl's own variadic signatures, an enum before the
// "...", which clang flags because an enum is promoted; curl's enums are
// int-sized, so the promotion changes nothing.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace norvale::bridge::testing {

namespace {

FakeCurl* gFake = nullptr;
// A pointer value that stands for the one multi handle.
int gMultiTag;

const char* errorText(int code) {
  static std::map<int, std::string> texts;
  auto [it, fresh] = texts.try_emplace(code, "fake curl error " + std::to_string(code));
  return it->second.c_str();
}

}  // namespace

std::string FakeCurl::Easy::URL() const {
  if (curlu != nullptr) return curlu->full;
  auto it = texts.find(CURLOPT_URL);
  return it != texts.end() && it->second ? *it->second : std::string();
}

struct FakeCurl::Entry {
  static CURLcode globalInit(long) { return CURLE_OK; }

  static CURL* easyInit() {
    FakeCurl& f = *gFake;
    if (f.failEasyInit) return nullptr;
    ++f.easyInits;
    ++f.easyLive;
    f.easies_.push_back(std::make_unique<Easy>());
    return f.easies_.back().get();
  }

  static CURLcode easySetopt(CURL* h, CURLoption opt, ...) {
    Easy* e = gFake->find(h, "easy_setopt");
    if (e == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list ap;
    va_start(ap, opt);
    if (opt < CURLOPTTYPE_OBJECTPOINT) {
      e->longs[opt] = va_arg(ap, long);
    } else if (opt == CURLOPT_WRITEFUNCTION) {
      e->write = va_arg(ap, curl_write_callback);
    } else if (opt < CURLOPTTYPE_FUNCTIONPOINT) {
      void* p = va_arg(ap, void*);
      switch (opt) {
        case CURLOPT_PRIVATE:
          e->priv = p;
          break;
        case CURLOPT_WRITEDATA:
          e->writeData = p;
          break;
        case CURLOPT_ERRORBUFFER:
          e->errbuf = static_cast<char*>(p);
          break;
        case CURLOPT_CURLU:
          e->curlu = static_cast<Url*>(p);
          break;
        case CURLOPT_HTTPHEADER:
        case CURLOPT_CONNECT_TO:
          e->lists[opt] = static_cast<curl_slist*>(p);
          break;
        default:
          e->texts[opt] =
              p != nullptr ? std::optional<std::string>(static_cast<const char*>(p)) : std::nullopt;
      }
    }
    va_end(ap);
    return CURLE_OK;
  }

  static CURLcode easyGetinfo(CURL* h, CURLINFO info, ...) {
    FakeCurl& f = *gFake;
    Easy* e = f.find(h, "easy_getinfo");
    if (e == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = CURLE_OK;
    auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    switch (info) {
      case CURLINFO_RESPONSE_CODE:
        *va_arg(ap, long*) = e->status;
        break;
      case CURLINFO_HTTP_VERSION:
        *va_arg(ap, long*) = e->version;
        break;
      case CURLINFO_PRETRANSFER_TIME_T:
        *va_arg(ap, curl_off_t*) = e->pretransfer;
        break;
      case CURLINFO_PRIVATE:
        *va_arg(ap, void**) = e->priv;
        break;
      case CURLINFO_CONTENT_TYPE:
        *va_arg(ap, const char**) = text(e->contentType);
        break;
      case CURLINFO_CAINFO:
        *va_arg(ap, const char**) = text(f.caInfo);
        break;
      case CURLINFO_CAPATH:
        *va_arg(ap, const char**) = text(f.caPath);
        break;
      default:
        rc = CURLE_UNKNOWN_OPTION;
    }
    va_end(ap);
    return rc;
  }

  static void easyCleanup(CURL* h) {
    FakeCurl& f = *gFake;
    Easy* e = f.find(h, "easy_cleanup");
    if (e == nullptr) return;
    if (e->inMulti) f.misuse.push_back("easy handle cleaned up while on the multi handle");
    std::erase_if(f.endings_, [e](const Ending& x) { return x.e == e; });
    std::erase_if(f.easies_, [e](const auto& p) { return p.get() == e; });
    --f.easyLive;
  }

  static const char* easyStrerror(CURLcode code) { return errorText(code); }
  static const char* multiStrerror(CURLMcode code) { return errorText(1000 + code); }

  static CURLM* multiInit() {
    FakeCurl& f = *gFake;
    if (f.failMultiInit) return nullptr;
    ++f.multiInits;
    f.multiLive = true;
    return &gMultiTag;
  }

  static CURLMcode multiSetopt(CURLM*, CURLMoption opt, ...) {
    FakeCurl& f = *gFake;
    va_list ap;
    va_start(ap, opt);
    switch (opt) {
      case CURLMOPT_SOCKETFUNCTION:
        f.socketFn_ = va_arg(ap, curl_socket_callback);
        break;
      case CURLMOPT_SOCKETDATA:
        f.socketData_ = va_arg(ap, void*);
        break;
      case CURLMOPT_TIMERFUNCTION:
        f.timerFn_ = va_arg(ap, curl_multi_timer_callback);
        break;
      case CURLMOPT_TIMERDATA:
        f.timerData_ = va_arg(ap, void*);
        break;
      case CURLMOPT_MAX_HOST_CONNECTIONS:
        f.maxHostConnections = va_arg(ap, long);
        break;
      default:
        break;
    }
    va_end(ap);
    return CURLM_OK;
  }

  static CURLMcode multiAdd(CURLM*, CURL* h) {
    FakeCurl& f = *gFake;
    Easy* e = f.find(h, "multi_add_handle");
    if (e == nullptr) return CURLM_BAD_EASY_HANDLE;
    if (f.addResult != CURLM_OK) return f.addResult;
    if (e->inMulti) return CURLM_ADDED_ALREADY;
    e->inMulti = true;
    e->status = 0;
    e->version = 0;
    e->contentType.clear();
    f.running_.push_back(e);
    return CURLM_OK;
  }

  static CURLMcode multiRemove(CURLM*, CURL* h) {
    FakeCurl& f = *gFake;
    Easy* e = f.find(h, "multi_remove_handle");
    if (e == nullptr) return CURLM_BAD_EASY_HANDLE;
    if (!e->inMulti) f.misuse.push_back("removed a handle that was not on the multi handle");
    e->inMulti = false;
    std::erase(f.running_, e);
    // What was on its way for the transfer is dropped with it.
    std::erase_if(f.endings_, [e](const Ending& x) { return x.e == e; });
    std::erase_if(f.messages_, [e](const CURLMsg& m) { return m.easy_handle == e; });
    return CURLM_OK;
  }

  static CURLMcode multiSocketAction(CURLM*, curl_socket_t s, int mask, int* running) {
    FakeCurl& f = *gFake;
    if (s == CURL_SOCKET_TIMEOUT) {
      ++f.timeoutActions;
    } else {
      f.socketActions.emplace_back(s, mask);
      // curl reads what the socket holds, so it is not reported again.
      pollfd p{s, POLLIN, 0};
      char buf[256];
      while ((mask & CURL_CSELECT_IN) && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) &&
             ::read(s, buf, sizeof buf) > 0) {
      }
    }
    f.act();
    *running = static_cast<int>(f.running_.size());
    return CURLM_OK;
  }

  static CURLMsg* multiInfoRead(CURLM*, int* left) {
    FakeCurl& f = *gFake;
    if (f.messages_.empty()) {
      *left = 0;
      return nullptr;
    }
    f.current_ = f.messages_.front();
    f.messages_.pop_front();
    *left = static_cast<int>(f.messages_.size());
    return &f.current_;
  }

  static CURLMcode multiCleanup(CURLM*) {
    FakeCurl& f = *gFake;
    if (!f.running_.empty()) f.misuse.push_back("multi handle cleaned up with handles on it");
    f.multiLive = false;
    return CURLM_OK;
  }

  static curl_slist* slistAppend(curl_slist* list, const char* text) {
    auto* node = static_cast<curl_slist*>(std::calloc(1, sizeof(curl_slist)));
    node->data = ::strdup(text);
    ++gFake->slistLive;
    if (list == nullptr) return node;
    curl_slist* last = list;
    while (last->next != nullptr) last = last->next;
    last->next = node;
    return list;
  }

  static void slistFreeAll(curl_slist* list) {
    while (list != nullptr) {
      curl_slist* next = list->next;
      std::free(list->data);
      std::free(list);
      --gFake->slistLive;
      list = next;
    }
  }

  static CURLU* url() {
    ++gFake->urlLive;
    return reinterpret_cast<CURLU*>(new Url);
  }
  static void urlCleanup(CURLU* u) {
    if (u == nullptr) return;
    --gFake->urlLive;
    delete reinterpret_cast<Url*>(u);
  }

  // Enough of URL parsing for the client: absolute URLs, and paths
  // relative to the URL already set.
  static CURLUcode urlSet(CURLU* h, CURLUPart part, const char* text, unsigned int) {
    auto* u = reinterpret_cast<Url*>(h);
    std::string t = text;
    if (part == CURLUPART_QUERY) {
      u->full = u->full.substr(0, u->full.find('?')) + "?" + t;
      return CURLUE_OK;
    }
    if (part != CURLUPART_URL || t.find(' ') != std::string::npos) return CURLUE_MALFORMED_INPUT;
    if (size_t scheme = t.find("://"); scheme != std::string::npos && scheme > 0) {
      u->full = t;
      return CURLUE_OK;
    }
    size_t origin = u->full.find('/', u->full.find("://") + 3);
    if (t.starts_with('/') && !u->full.empty()) {
      u->full = u->full.substr(0, origin) + t;
      return CURLUE_OK;
    }
    return CURLUE_MALFORMED_INPUT;
  }

  static CURLUcode urlGet(CURLU* h, CURLUPart part, char** out, unsigned int) {
    const auto* u = reinterpret_cast<const Url*>(h);
    if (part != CURLUPART_URL || u->full.empty()) return CURLUE_MALFORMED_INPUT;
    *out = ::strdup(u->full.c_str());
    return CURLUE_OK;
  }
};

FakeCurl::FakeCurl() {
  gFake = this;
  CurlApi& a = api_;
  a.global_init = &Entry::globalInit;
  a.easy_init = &Entry::easyInit;
  a.easy_setopt = &Entry::easySetopt;
  a.easy_getinfo = &Entry::easyGetinfo;
  a.easy_cleanup = &Entry::easyCleanup;
  a.easy_strerror = &Entry::easyStrerror;
  a.multi_init = &Entry::multiInit;
  a.multi_setopt = &Entry::multiSetopt;
  a.multi_add_handle = &Entry::multiAdd;
  a.multi_remove_handle = &Entry::multiRemove;
  a.multi_socket_action = &Entry::multiSocketAction;
  a.multi_info_read = &Entry::multiInfoRead;
  a.multi_cleanup = &Entry::multiCleanup;
  a.multi_strerror = &Entry::multiStrerror;
  a.slist_append = &Entry::slistAppend;
  a.slist_free_all = &Entry::slistFreeAll;
  a.url = &Entry::url;
  a.url_cleanup = &Entry::urlCleanup;
  a.url_set = &Entry::urlSet;
  a.url_get = &Entry::urlGet;
  a.free = &::free;
}

FakeCurl::~FakeCurl() { gFake = nullptr; }

FakeCurl::Easy* FakeCurl::find(CURL* h, const char* what) {
  for (auto& e : easies_) {
    if (e.get() == h) return e.get();
  }
  misuse.push_back(std::string(what) + " on a handle that does not exist");
  return nullptr;
}

std::vector<FakeCurl::Easy*> FakeCurl::Running() const { return running_; }

void FakeCurl::Answer(Easy* e, long status, std::string body, long version, size_t chunk) {
  endings_.push_back({e, CURLE_OK, status, std::move(body), version, chunk});
  AskTimer(0);
}

void FakeCurl::Fail(Easy* e, CURLcode code, std::string text) {
  if (e->errbuf != nullptr) std::snprintf(e->errbuf, CURL_ERROR_SIZE, "%s", text.c_str());
  endings_.push_back({e, code, 0, {}, 0, 0});
  AskTimer(0);
}

void FakeCurl::AskTimer(long ms) {
  if (timerFn_ != nullptr) timerFn_(&gMultiTag, ms, timerData_);
}

void FakeCurl::Watch(curl_socket_t fd, int what) {
  if (socketFn_ != nullptr) socketFn_(nullptr, fd, what, socketData_, nullptr);
}

void FakeCurl::act() {
  while (!endings_.empty()) {
    Ending x = std::move(endings_.front());
    endings_.pop_front();
    Easy* e = x.e;
    // As with curl, a transfer taken off the multi handle ends nothing.
    if (!e->inMulti) continue;
    CURLcode code = x.code;
    e->status = x.status;
    e->version = x.version;
    if (code == CURLE_OK) {
      e->contentType = "application/dns-message";
      for (size_t at = 0; at < x.body.size(); at += x.chunk) {
        size_t n = std::min(x.chunk, x.body.size() - at);
        if (e->write(x.body.data() + at, 1, n, e->writeData) != n) {
          code = CURLE_WRITE_ERROR;
          break;
        }
      }
    }
    CURLMsg m{};
    m.msg = CURLMSG_DONE;
    m.easy_handle = e;
    m.data.result = code;
    messages_.push_back(m);
  }
}

}  // namespace norvale::bridge::testing

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
