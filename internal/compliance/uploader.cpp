#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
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
#include "internal/compliance/request_signing.h"
#include "internal/compliance/segments.h"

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

Result<HttpAnswer> httpPost(const std::string& url, const std::string& body,
                            std::chrono::milliseconds limit, size_t keepOf200, size_t keepOfOthers,
                            std::stop_token stop, std::vector<std::string> headers) {
  HttpRequest request;
  request.url = url;
  request.body = body;
  request.headers = std::move(headers);
  request.headers.insert(request.headers.begin(), "Content-Type: application/json");
  request.limit = limit;
  request.keepOf200 = keepOf200;
  request.keepOfOthers = keepOfOthers;
  request.stop = std::move(stop);
  auto answer = HttpClient().Post(request);
  if (!answer) return Fail(answer.error().Wrap(fmt::format("post {}", Quote(url))));
  return answer;
}

// ---- uploads ----

std::string LoggerImpl::apiPath(std::string_view what) const {
  return fmt::format("/api/devices/{}/compliance/{}", PercentEncodeSegment(cfg_.DeviceUUID), what);
}

std::string LoggerImpl::apiURL(std::string_view what) const { return cfg_.APIURL + apiPath(what); }

Result<HttpAnswer> LoggerImpl::postSigned(std::string_view what, const std::string& body,
                                          size_t keepOf200, size_t keepOfOthers,
                                          std::stop_token stop) {
  // The path without the base URL's own: a proxy in front may strip that,
  // and the server checks the path it sees.
  std::string header = fmt::format(
      "{}: {}", kRequestSignatureHeader,
      signRequest(kp_.priv, "POST", apiPath(what), static_cast<int64_t>(std::time(nullptr)), body));
  return httpPost(apiURL(what), body, kRequestLimit, keepOf200, keepOfOthers, std::move(stop),
                  {std::move(header)});
}

void LoggerImpl::registerKey(std::stop_token stop) {
  if (cfg_.APIURL.empty()) return;
  JsonWriter w;
  w.BeginObject();
  w.Key("algorithm");
  w.String("ed25519");
  w.Key("public_key");
  w.String(PublicKeyBase64());
  if (!cfg_.EnrollSecret.empty()) {
    w.Key("enrollment_secret");
    w.String(cfg_.EnrollSecret);
  }
  w.EndObject();
  // Only the status counts; the body is not read.
  auto answer = postSigned("key", w.str(), 0, 0, stop);
  if (stop.stop_requested()) return;
  if (!answer) {
    log_(fmt::format("compliance: key registration failed: {}", answer.error()));
    return;
  }
  if (answer->status != 200 && answer->status != 201 && answer->status != 409) {
    log_(fmt::format("compliance: key registration returned {}", answer->status));
  }
}

namespace {

// A payload is sent as the ledger holds it, but a server refuses bodies that
// are not UTF-8. Bytes that break it can only come from an edited ledger
// (the ledger writes escapes), and such an edit must still reach the server
// as the forgery it is: each such byte goes as U+FFFD, which the payload's
// strings are the only place to hold.
std::string utf8Payload(std::string_view payload) {
  std::string out;
  for (size_t i = 0; i < payload.size();) {
    Rune r = DecodeRune(payload, i);
    if (r.valid) {
      out.append(payload.substr(i, r.size));
    } else {
      out += "\\ufffd";
    }
    i += r.size;
  }
  return out;
}

}  // namespace

Result<int64_t> LoggerImpl::uploadBatch(std::span<const Event> batch, std::stop_token stop) {
  JsonWriter w;
  w.BeginObject();
  w.Key("events");
  w.BeginArray();
  for (const Event& e : batch) {
    Status ok;
    if (ValidUTF8(e.Payload)) {
      ok = writeEvent(w, e);
    } else {
      Event mended = e;
      mended.Payload = utf8Payload(e.Payload);
      ok = writeEvent(w, mended);
    }
    if (!ok) return Fail(ok.error());
  }
  w.EndArray();
  w.EndObject();
  auto answer = postSigned("events", w.str(), SIZE_MAX, kErrorBodyLimit, stop);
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
  std::vector<Segment> sealed;
  {
    auto lock = flockLedger(files_.Lock(), LockMode::Shared);
    if (!lock) {
      log_(fmt::format("compliance: upload read-lock failed: {}", lock.error()));
      return;
    }
    // Sealed segments still holding unacknowledged events (a ledger sealed
    // while no server was configured, or an acknowledgement lost), listed
    // under the lock together with the events.log that follows them. A
    // segment is only removed once acknowledged, so these stay.
    if (auto segs = listSegments(files_.Dir); !segs) {
      log_(fmt::format("compliance: upload read failed: {}", segs.error()));
      return;
    } else {
      for (auto& seg : *segs) {
        if (seg.last >= fromSeq) sealed.push_back(std::move(seg));
      }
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
  // The sealed events first, one segment in memory at a time.
  std::vector<Event> older;
  size_t olderAt = 0;
  size_t segmentAt = 0;
  EventReader reader(fd, start, end, cfg_.DeviceUUID, fromSeq, note);
  auto next = [&]() -> Result<std::optional<Event>> {
    while (olderAt == older.size() && segmentAt < sealed.size()) {
      auto text = readSegmentWhole(sealed[segmentAt++]);
      if (!text) return Fail(text.error());
      older = eventsOfText(*text, cfg_.DeviceUUID, fromSeq);
      olderAt = 0;
    }
    if (olderAt < older.size()) return std::optional<Event>(std::move(older[olderAt++]));
    return reader.Next();
  };
  std::vector<Event> batch;
  batch.reserve(kBatchSize);
  for (;;) {
    batch.clear();
    while (batch.size() < kBatchSize) {
      auto e = next();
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
