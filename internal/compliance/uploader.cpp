#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/compliance/files.h"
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

void saveAckedSeq(const std::string& path, int64_t seq) {
  (void)WriteFile(path, fmt::format("{}\n", seq), 0644);
}

// ---- reading the ledger ----

Result<std::vector<Event>> readLedgerFrom(const std::string& ledgerPath, const std::string& device,
                                          int64_t fromSeq) {
  std::vector<Event> events;
  int fd;
  do {
    fd = ::open(ledgerPath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return events;
    return Fail(Error::Sys("open " + ledgerPath, errno));
  }
  LineReader reader(fd);
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      ::close(fd);
      return Fail(line.error());
    }
    if (!*line) break;
    if ((*line)->empty()) continue;
    auto e = decodeEvent(**line);
    if (!e || e->DeviceUUID != device || e->Sequence < fromSeq) continue;
    events.push_back(std::move(*e));
  }
  ::close(fd);
  return events;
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

std::string escapePathSegment(std::string_view s) {
  // Everything but the unreserved characters is escaped, so "/", "?", "#"
  // and "%" in an identifier cannot change the request's target. A segment
  // of only dots would be removed from the path, so its dots are escaped.
  bool onlyDots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '~' || (c == '.' && !onlyDots);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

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

Result<HttpAnswer> httpPost(const std::string& url, const std::string& body,
                            std::chrono::milliseconds limit, size_t keepOf200,
                            size_t keepOfOthers) {
  initCurl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("post " + url + ": cannot create HTTP handle");
  HttpAnswer answer;
  BodySink sink{curl, &answer.body, keepOf200, keepOfOthers};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip; the body is sent at once.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_WRITE_ERROR && sink.cut) rc = CURLE_OK;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail(fmt::format("post {}: {}", Quote(url), why));
  }
  return answer;
}

// ---- uploads ----

std::string LoggerImpl::apiURL(std::string_view what) const {
  return fmt::format("{}/api/devices/{}/compliance/{}", cfg_.APIURL,
                     escapePathSegment(cfg_.DeviceUUID), what);
}

void LoggerImpl::registerKey() {
  if (cfg_.APIURL.empty()) return;
  JsonWriter w;
  w.BeginObject();
  w.Key("algorithm");
  w.String("ed25519");
  w.Key("public_key");
  w.String(PublicKeyBase64());
  w.EndObject();
  // Only the status counts; the body is not read.
  auto answer = httpPost(apiURL("key"), w.str(), kRequestLimit, 0, 0);
  if (!answer) {
    log_(fmt::format("compliance: key registration failed: {}", answer.error()));
    return;
  }
  if (answer->status != 200 && answer->status != 201 && answer->status != 409) {
    log_(fmt::format("compliance: key registration returned {}", answer->status));
  }
}

Result<int64_t> LoggerImpl::uploadBatch(std::span<const Event> batch) {
  JsonWriter w;
  w.BeginObject();
  w.Key("events");
  w.BeginArray();
  for (const Event& e : batch) {
    if (auto ok = writeEvent(w, e); !ok) return Fail(ok.error());
  }
  w.EndArray();
  w.EndObject();
  auto answer = httpPost(apiURL("events"), w.str(), kRequestLimit, SIZE_MAX, kErrorBodyLimit);
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) {
    std::string_view head(answer->body);
    head = head.substr(0, kErrorBodyLimit);
    return Fail(fmt::format("server returned {}: {}", answer->status, head));
  }
  return decodeUploadResponse(answer->body);
}

void LoggerImpl::uploadPending() {
  if (cfg_.APIURL.empty()) return;
  int64_t acked = loadAckedSeq(files_.Acked());
  // No sequence number lies above the largest one; acked + 1 would overflow.
  if (acked == INT64_MAX) return;
  std::vector<Event> events;
  {
    auto lock = flockLedger(files_.Lock(), LockMode::Shared);
    if (!lock) {
      log_(fmt::format("compliance: upload read-lock failed: {}", lock.error()));
      return;
    }
    auto read = readLedgerFrom(files_.Events(), cfg_.DeviceUUID, acked + 1);
    lock->Unlock();
    if (!read || read->empty()) return;
    events = std::move(*read);
  }
  std::span<const Event> all(events);
  for (size_t i = 0; i < all.size(); i += kBatchSize) {
    auto accepted = uploadBatch(all.subspan(i, std::min(kBatchSize, all.size() - i)));
    if (!accepted) {
      log_(fmt::format("compliance: upload error: {}", accepted.error()));
      return;
    }
    if (*accepted > acked) {
      saveAckedSeq(files_.Acked(), *accepted);
      acked = *accepted;
    }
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
  registerKey();
  for (;;) {
    uploadPending();
    std::unique_lock lock(uploaderMu_);
    uploaderWake_.wait_for(lock, stop, kUploadInterval, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

}  // namespace norvale::compliance
