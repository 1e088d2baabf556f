#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/grid_ticker.h"
#include "internal/base/text.h"
#include "internal/base/words.h"
#include "internal/compliance/files.h"
#include "internal/compliance/ledger_scan.h"
#include "internal/compliance/logger.h"

namespace norvale::compliance {

// ---- acknowledgement file ----

int64_t loadAckedSeq(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return 0;
  std::string_view s = TrimSpace(*content);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == i) return 0;
  auto value = ParseInt64(s.substr(0, digits));
  return value ? *value : 0;
}

Status saveAckedSeq(Storage& fs, const std::string& path, int64_t seq) {
  // Replaced whole: a crash mid-write must not leave a garbled number, which
  // would read as 0 and send the whole ledger again.
  return replaceFileDurably(fs, path, fmt::format("{}\n", seq), 0644);
}

Result<int64_t> decodeUploadResponse(std::string_view body) {
  // One JSON value is read from the start of the body; what follows it is
  // not looked at.
  size_t i = 0;
  while (i < body.size() &&
         (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r'))
    ++i;
  auto end = scanValue(body, i, nullptr);
  if (!end) return Fail(end.error().Wrap("decode upload answer"));
  auto v = nlohmann::json::parse(body.substr(i, *end - i), nullptr, false);
  if (v.is_null()) return 0;
  if (!v.is_object()) return Fail("decode upload answer: not a JSON object");
  int64_t accepted = 0;
  if (auto it = v.find("accepted_through_sequence"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      return Fail("decode upload answer: accepted_through_sequence is not a 64-bit integer");
    }
    accepted = it->get<int64_t>();
  }
  if (auto it = v.find("device_compliance_state");
      it != v.end() && !it->is_null() && !it->is_string()) {
    return Fail("decode upload answer: device_compliance_state is not a text");
  }
  return accepted;
}

// ---- HTTP ----

namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

}  // namespace

namespace {

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpAnswer> httpPost(const std::string& url, const std::string& body,
                            std::chrono::milliseconds limit, size_t keepOf200, size_t keepOfOthers,
                            std::stop_token stop) {
  initCurl();
  std::unique_ptr<CURL, CurlEasyFree> curl(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiFree> multi(curl_multi_init());
  if (!curl || !multi) return Fail("post " + url + ": cannot create HTTP handle");
  HttpAnswer answer;
  BodySink sink{curl.get(), &answer.body, keepOf200, keepOfOthers};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip; the body is sent at once.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, CurlListFree> headers(list);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  // The multi interface lets a stop request wake the wait for the network,
  // so a stopping daemon abandons the request instead of waiting it out.
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK)
    return Fail("post " + url + ": cannot start the request");
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
  CURLcode rc = CURLE_OK;
  bool stopped = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  if (stopped) return Fail(fmt::format("post {}: abandoned: stopping", Quote(url)));
  if (rc == CURLE_WRITE_ERROR && sink.cut) rc = CURLE_OK;
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail(fmt::format("post {}: {}", Quote(url), why));
  }
  return answer;
}

// ---- uploads ----

std::string LoggerImpl::apiURL(std::string_view what) const {
  return fmt::format("{}/api/devices/{}/compliance/{}", cfg_.APIURL,
                     PercentEncodeSegment(cfg_.DeviceUUID), what);
}

void LoggerImpl::registerKey(std::stop_token stop) {
  if (cfg_.APIURL.empty()) return;
  JsonWriter w;
  w.BeginObject();
  w.Key("algorithm");
  w.String("ed25519");
  w.Key("public_key");
  w.String(PublicKeyBase64());
  w.EndObject();
  // Only the status counts; the body is not read.
  auto answer = httpPost(apiURL("key"), w.str(), kRequestLimit, 0, 0, stop);
  if (stop.stop_requested()) return;
  if (!answer) {
    log_(fmt::format("compliance: key registration failed: {}", answer.error()));
    return;
  }
  if (answer->status != 200 && answer->status != 201 && answer->status != 409) {
    log_(fmt::format("compliance: key registration returned {}", answer->status));
  }
}

Result<int64_t> LoggerImpl::uploadBatch(std::span<const Event> batch, std::stop_token stop) {
  JsonWriter w;
  w.BeginObject();
  w.Key("events");
  w.BeginArray();
  for (const Event& e : batch) {
    if (auto ok = writeEvent(w, e); !ok) return Fail(ok.error());
  }
  w.EndArray();
  w.EndObject();
  auto answer = httpPost(apiURL("events"), w.str(), kRequestLimit, SIZE_MAX, kErrorBodyLimit, stop);
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) {
    std::string_view head(answer->body);
    head = head.substr(0, kErrorBodyLimit);
    return Fail(fmt::format("server returned {}: {}", answer->status, head));
  }
  return decodeUploadResponse(answer->body);
}

void LoggerImpl::noteOverlong(uint64_t fileID, const Line& line) {
  {
    std::lock_guard lock(overlongMu_);
    if (!overlongLogged_.insert({fileID, line.offset}).second) return;
  }
  log_(fmt::format("compliance: skipping a ledger line of {} bytes at byte {} (longer than {} KiB)",
                   line.length, line.offset, kMaxLine / 1024));
}

void LoggerImpl::saveAcked(int64_t seq) {
  if (auto saved = saveAckedSeq(fs_, files_.Acked(), seq); !saved) {
    ackedSaveFailures_.Failed(log_, "acked sequence save failed", saved.error());
  } else {
    ackedSaveFailures_.Succeeded();
  }
}

void LoggerImpl::uploadPending(std::stop_token stop) {
  if (cfg_.APIURL.empty()) return;
  int64_t acked = loadAckedSeq(files_.Acked());
  // No sequence number lies above the largest one; acked + 1 would overflow.
  if (acked == INT64_MAX) return;
  const int64_t fromSeq = acked + 1;

  int fd;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t fileID = 0;
  OverlongNote note;
  {
    auto lock = flockLedger(files_.Lock(), LockMode::Shared);
    if (!lock) {
      log_(fmt::format("compliance: upload read-lock failed: {}", lock.error()));
      return;
    }
    do {
      fd = ::open(files_.Events().c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;  // no ledger, nothing to send
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    end = static_cast<uint64_t>(st.st_size);
    fileID = static_cast<uint64_t>(st.st_ino);
    note = [this, fileID](const Line& l) { noteOverlong(fileID, l); };
    // Under the lock: which lines hold the unsent events. The search runs
    // back from the end, so it reads what is new rather than the ledger.
    auto found = findUnsentStart(fd, end, cfg_.DeviceUUID, fromSeq, note);
    if (!found) {
      ::close(fd);
      return;
    }
    start = *found;
  }
  // The lines in [start, end) were complete when the lock was held, and the
  // ledger only grows (an archive renames the file this handle still
  // reads), so they are read batch by batch without the lock: memory stays
  // at one batch however much there is to send.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  EventReader reader(fd, start, end, cfg_.DeviceUUID, fromSeq, note);
  std::vector<Event> batch;
  batch.reserve(kBatchSize);
  for (;;) {
    batch.clear();
    while (batch.size() < kBatchSize) {
      auto e = reader.Next();
      if (!e) {
        log_(fmt::format("compliance: upload read failed: {}", e.error()));
        return;
      }
      if (!*e) break;
      batch.push_back(std::move(**e));
    }
    if (batch.empty() || stop.stop_requested()) return;
    auto accepted = uploadBatch(batch, stop);
    if (stop.stop_requested()) return;
    if (!accepted) {
      log_(fmt::format("compliance: upload error: {}", accepted.error()));
      return;
    }
    if (*accepted > acked) {
      saveAcked(*accepted);
      acked = *accepted;
    }
    if (batch.size() < kBatchSize) return;
  }
}

void LoggerImpl::Flush() {
  registerKey();
  uploadPending();
}

void LoggerImpl::StartUploader(std::stop_token stop) {
  if (uploader_.joinable()) return;  // one upload task per logger
  hostStop_.emplace(std::move(stop), [this] { uploaderStop_.request_stop(); });
  uploader_ = std::thread([this] { runUploader(uploaderStop_.get_token()); });
}

void LoggerImpl::runUploader(std::stop_token stop) {
  registerKey(stop);
  // Passes on a fixed grid from here, as the daemons' periodic jobs run.
  TickGrid grid(TickGrid::Clock::now(), kUploadInterval);
  while (!stop.stop_requested()) {
    uploadPending(stop);
    const auto due = grid.NextDue(TickGrid::Clock::now());
    std::unique_lock lock(uploaderMu_);
    uploaderWake_.wait_until(lock, stop, due, [] { return false; });
  }
}

}  // namespace norvale::compliance
