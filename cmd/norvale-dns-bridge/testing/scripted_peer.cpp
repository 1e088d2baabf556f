// Scripted HTTP/2 peers over in-memory streams, for the upstream tests.

#include "cmd/norvale-dns-bridge/testing/scripted_peer.h"

#include <cstring>
#include <stdexcept>

namespace norvale::bridge::testing {

struct H2Server::Callbacks {
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<H2Server*>(user);
    if (f->hd.type == NGHTTP2_HEADERS) s->partial_[f->hd.stream_id].stream = f->hd.stream_id;
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl,
                      const uint8_t* value, size_t vl, uint8_t, void* user) {
    auto* s = static_cast<H2Server*>(user);
    std::string n(reinterpret_cast<const char*>(name), nl);
    std::string v(reinterpret_cast<const char*>(value), vl);
    auto& r = s->partial_[f->hd.stream_id];
    if (n == ":path") r.path = v;
    if (n == ":authority") r.authority = v;
    return 0;
  }
  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<H2Server*>(user);
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) == 0) ++s->pings;
    if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      auto it = s->partial_.find(f->hd.stream_id);
      if (it == s->partial_.end()) return 0;
      s->requests.push_back(it->second);
      s->partial_.erase(it);
      if (s->resetEvery) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, f->hd.stream_id, *s->resetEvery);
      }
    }
    if (f->hd.type == NGHTTP2_RST_STREAM) s->cancelled.push_back(f->hd.stream_id);
    return 0;
  }
  static ssize_t readBody(nghttp2_session*, int32_t stream, uint8_t* buf, size_t len,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* s = static_cast<H2Server*>(user);
    std::string& b = s->bodies_[stream];
    size_t n = std::min(len, b.size());
    std::memcpy(buf, b.data(), n);
    b.erase(0, n);
    if (b.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->bodies_.erase(stream);
    }
    return static_cast<ssize_t>(n);
  }
};

H2Server::H2Server() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::onFrameRecv);
  nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
}

H2Server::~H2Server() { nghttp2_session_del(session_); }

void H2Server::Receive(const std::string& bytes) {
  if (broken) return;
  auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                    bytes.size());
  if (n < 0) broken = true;
}

std::string H2Server::Output() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return out;
}

void H2Server::Respond(int32_t stream, int status, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers) {
  std::string code = std::to_string(status);
  headers.insert(headers.begin(), {":status", code});
  std::vector<nghttp2_nv> nv;
  for (auto& [n, v] : headers) {
    nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                  n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  bodies_[stream] = std::move(body);
  nghttp2_data_provider prd{};
  prd.read_callback = &Callbacks::readBody;
  nghttp2_submit_response(session_, stream, nv.data(), nv.size(), &prd);
  for (auto& r : requests) {
    if (r.stream == stream) r.answered = true;
  }
}

void H2Server::Reset(int32_t stream, uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code);
}

void H2Server::GoAway(uint32_t code) {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), code, nullptr, 0);
}

namespace {

class FakeStream final : public ByteStream {
 public:
  explicit FakeStream(Peer* p) : p_(p) {}
  ~FakeStream() override { Close(); }
  void Open(Events* events) override { p_->events = events; }
  void Send(std::string_view data) override {
    if (!p_->closed) p_->toServer.append(data);
  }
  void Close() override {
    p_->closed = true;
    p_->events = nullptr;
  }

 private:
  Peer* p_;
};

}  // namespace

StreamMaker ScriptedPeers::Maker() {
  return [this] {
    auto p = std::make_unique<Peer>();
    p->alpn = defaults.alpn;
    p->holdConnect = defaults.holdConnect;
    p->silent = defaults.silent;
    p->server.resetEvery = defaults.server.resetEvery;
    Peer* raw = p.get();
    peers.push_back(std::move(p));
    return std::make_unique<FakeStream>(raw);
  };
}

size_t ScriptedPeers::OpenCount() const {
  size_t n = 0;
  for (auto& p : peers) n += p->closed ? 0 : 1;
  return n;
}

void ScriptedPeers::Settle() {
  for (int round = 0; round < 1000; ++round) {
    bool moved = false;
    io_.restart();
    if (io_.poll() > 0) moved = true;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer* p = peers[i].get();
      if (p->closed || p->events == nullptr) continue;
      if (!p->up) {
        if (p->holdConnect) continue;
        p->up = true;
        moved = true;
        PassScope pass;
        p->events->StreamUp(p->alpn);
        continue;
      }
      if (p->silent) {
        p->toServer.clear();
        continue;
      }
      if (!p->toServer.empty()) {
        std::string in;
        in.swap(p->toServer);
        p->server.Receive(in);
        moved = true;
      }
      std::string out = p->raw + p->server.Output();
      p->raw.clear();
      if (!out.empty() && p->events != nullptr) {
        moved = true;
        PassScope pass;
        p->events->StreamBytes(out);
      }
    }
    if (!moved) return;
  }
  throw std::runtime_error("the peers never settled");
}

void ScriptedPeers::Run(ManualClock& clock, Clock::duration d, Clock::duration step) {
  Settle();
  for (Clock::duration done{}; done < d; done += step) {
    clock.Advance(step);
    Settle();
  }
}

}  // namespace norvale::bridge::testing
