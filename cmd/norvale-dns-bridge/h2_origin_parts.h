#pragma once

// The parts of the HTTP/2 origin client shared by its two halves: a request
// (h2_origin.cpp) and a connection with its session's callbacks
// (h2_origin_conn.cpp). Included by those two files only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cmd/norvale-dns-bridge/body.h"
#include "cmd/norvale-dns-bridge/h2_origin.h"
#include "cmd/norvale-dns-bridge/h2_session.h"

namespace norvale::bridge {

struct H2Origin::Req {
  H2Request* owner = nullptr;
  std::string path;
  Clock::time_point deadline;
  Clock::time_point sentAt;
  Req* prev = nullptr;  // deadline order
  Req* next = nullptr;
  Conn* conn = nullptr;  // set while a stream of that connection carries the request
  int32_t stream = -1;
  bool waiting = false;  // in waiting_
  bool retried = false;
  int moves = 0;
  bool finalSeen = false;  // the final (non-1xx) response headers came
  bool done = false;
  bool declined = false;
  long status = 0;
  std::string contentType;
  std::string encoding;
  std::string location;
  AnswerBody body;
  std::optional<Error> error;

  // Forgets a partial answer before the request goes out again.
  void restart() {
    finalSeen = false;
    status = 0;
    contentType.clear();
    encoding.clear();
    location.clear();
    body.Clear();
  }

  void reset() {
    owner = nullptr;
    prev = next = nullptr;
    conn = nullptr;
    stream = -1;
    waiting = retried = done = declined = false;
    moves = 0;
    restart();
    error.reset();
  }
};

struct H2Origin::Conn final : ByteStream::Events, H2Session::Events {
  enum State { kConnecting, kReady, kDead };

  H2Origin* origin = nullptr;
  std::weak_ptr<Conn> self;
  std::unique_ptr<ByteStream> stream;
  std::unique_ptr<H2Session> session;
  std::unique_ptr<Alarm> connectAlarm;
  std::unique_ptr<Alarm> watchAlarm;
  bool watching = false;
  State state = kConnecting;
  bool settingsSeen = false;  // the server's first SETTINGS came: requests may go
  bool goaway = false;        // no new requests here
  std::unordered_map<int32_t, Req*> streams;
  Clock::time_point lastRecv;
  WallClock::time_point lastRecvWall;
  std::optional<Clock::time_point> pingSent;
  std::string out;  // HTTP/2 frames gathered for one write

  Req* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  std::shared_ptr<Conn> shared() { return self.lock(); }

  // The byte stream.
  void StreamUp(std::string_view alpn) override { origin->connUp(shared(), alpn); }
  void StreamBytes(std::string_view data) override { origin->connBytes(shared(), data); }
  void StreamDown(const Error& why) override {
    // Requests the server had not begun to answer go out again once.
    origin->closeConn(shared(), why, Leftovers::kRetryOnce, !streams.empty());
  }

  // The HTTP/2 session.
  void H2Header(int32_t id, std::string_view n, std::string_view v) override {
    Req* r = find(id);
    if (r == nullptr || r->finalSeen) return;  // trailers are of no interest
    if (n == ":status") {
      long s = 0;
      for (char ch : v) s = s * 10 + (ch - '0');  // the session checked it is three digits
      r->status = s;
    } else if (n == "content-type") {
      r->contentType.assign(v);
    } else if (n == "content-encoding") {
      r->encoding.assign(v);
    } else if (n == "location") {
      r->location.assign(v);
    }
  }

  void H2HeadersDone(int32_t id, bool ends) override {
    Req* r = find(id);
    if (r == nullptr || r->finalSeen) return;
    if (r->status >= 100 && r->status < 200) {
      // An interim answer; the real one follows.
      r->restart();
      return;
    }
    r->finalSeen = true;
    if (r->status != 200) {
      // Only a 200 answer's body is of use: stop the stream here.
      if (!ends) origin->complete(r);
      return;
    }
    if (auto st = r->body.Start(r->encoding); !st) origin->failReq(r, st.error());
  }

  void H2Data(int32_t id, std::string_view data) override {
    Req* r = find(id);
    if (r == nullptr || !r->finalSeen || r->status != 200) return;
    if (auto st = r->body.Append(data); !st) return origin->failReq(r, st.error());
    // What lies beyond the limit is not read: the answer ends here.
    if (r->body.Full()) origin->complete(r);
  }

  void H2StreamClosed(int32_t id, uint32_t code) override { origin->streamClosed(*this, id, code); }

  void H2Settings() override {
    if (settingsSeen) return;
    origin->connSettings(shared());
  }

  void H2GoAway() override {
    // No new streams here; those the server will not process are closed
    // with REFUSED_STREAM and go to a new connection.
    goaway = true;
  }

  void H2PingAck() override { pingSent.reset(); }
};

}  // namespace norvale::bridge
