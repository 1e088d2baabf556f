#include "cmd/norvale-dns-bridge/h2_origin.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "cmd/norvale-dns-bridge/loop_pass.h"

namespace norvale::bridge {

namespace {

#if NGHTTP2_VERSION_NUM >= 0x013d00
using h2ssize = nghttp2_ssize;
h2ssize sessionRecv(nghttp2_session* s, const uint8_t* d, size_t n) {
  return nghttp2_session_mem_recv2(s, d, n);
}
h2ssize sessionSend(nghttp2_session* s, const uint8_t** d) {
  return nghttp2_session_mem_send2(s, d);
}
#else
using h2ssize = ssize_t;
h2ssize sessionRecv(nghttp2_session* s, const uint8_t* d, size_t n) {
  return nghttp2_session_mem_recv(s, d, n);
}
h2ssize sessionSend(nghttp2_session* s, const uint8_t** d) {
  return nghttp2_session_mem_send(s, d);
}
#endif

// How long the parsed trust store serves new connections; a changed system
// store is seen by connections made after that.
constexpr std::chrono::seconds kTrustStoreReload{600};
constexpr std::chrono::seconds kConnectLimit{8};
constexpr int kKeepAliveSeconds = 30;
// The connection's receive window: large enough that answers in flight never
// wait for a window update.
constexpr int32_t kConnectionWindow = 1 << 20;

bool isIPLiteral(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string tlsErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unexpected end of the TLS stream";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

struct H2Origin::Req {
  H2Request* owner = nullptr;
  std::string path;
  Clock::time_point deadline;
  Req* prev = nullptr;  // deadline order
  Req* next = nullptr;
  Conn* conn = nullptr;  // set while a stream of that connection carries the request
  int32_t stream = -1;
  bool waiting = false;  // in waiting_
  bool retried = false;
  bool finalSeen = false;  // the final (non-1xx) response headers came
  bool done = false;
  bool declined = false;
  long status = 0;
  std::string contentType;
  std::string encoding;
  std::string location;
  std::string body;
  std::optional<Error> error;
  z_stream* z = nullptr;

  void reset() {
    owner = nullptr;
    prev = next = nullptr;
    conn = nullptr;
    stream = -1;
    waiting = retried = finalSeen = done = declined = false;
    status = 0;
    contentType.clear();
    encoding.clear();
    location.clear();
    // Keep a normal answer's worth of buffer; give back what a large one took.
    if (body.capacity() > 4096) std::string().swap(body);
    body.clear();
    error.reset();
    if (z != nullptr) {
      inflateEnd(z);
      delete z;
      z = nullptr;
    }
  }
};

struct H2Origin::Conn {
  enum State { kConnecting, kHandshake, kReady, kDead };

  explicit Conn(asio::io_context& io) : sock(io), resolver(io), timer(io) {}
  ~Conn() {
    if (session != nullptr) nghttp2_session_del(session);
    if (ssl != nullptr) SSL_free(ssl);  // frees both memory BIOs too
  }

  H2Origin* origin = nullptr;
  asio::ip::tcp::socket sock;
  asio::ip::tcp::resolver resolver;
  asio::steady_timer timer;  // connecting and the TLS handshake
  State state = kConnecting;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // bytes from the socket, for TLS to read
  BIO* wbio = nullptr;  // TLS records, for the socket
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, Req*> streams;
  bool goaway = false;
  bool settingsSeen = false;  // the server's first SETTINGS came: requests may go
  bool reading = false;
  bool writing = false;
  std::array<uint8_t, 16384> rbuf;
  std::string plain;    // HTTP/2 frames gathered for one TLS write
  std::string out;      // TLS records not yet written
  std::string sending;  // the part an asynchronous write is working on

  Req* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
};

struct H2Origin::Callbacks {
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Req* r = c->find(frame->hd.stream_id);
    if (r == nullptr || r->finalSeen) return 0;  // trailers are of no interest
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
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
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    H2Origin* o = c->origin;
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
        !c->settingsSeen) {
      // Now the server's stream limit is known: the requests waiting for
      // this connection go out, and nghttp2 holds back those beyond it.
      c->settingsSeen = true;
      c->timer.cancel();  // the connection is fully up
      if (o->current_.get() == c) o->sendWaiting(o->current_);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // No new streams here; those the server will not process are closed
      // with REFUSED_STREAM and go to a new connection.
      c->goaway = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Req* r = c->find(frame->hd.stream_id);
    if (r == nullptr || r->finalSeen) return 0;
    if (r->status >= 100 && r->status < 200) {
      // An interim answer; the real one follows.
      r->status = 0;
      r->contentType.clear();
      r->encoding.clear();
      r->location.clear();
      return 0;
    }
    r->finalSeen = true;
    bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (r->status != 200) {
      // Only a 200 answer's body is of use: stop the stream here.
      if (!ends) o->complete(r);
      return 0;
    }
    if (ieq(r->encoding, "gzip") || ieq(r->encoding, "x-gzip")) {
      r->z = new z_stream{};
      if (inflateInit2(r->z, 16 + MAX_WBITS) != Z_OK) {
        delete r->z;
        r->z = nullptr;
        o->failReq(r, Error("gzip: cannot start decoding"));
      }
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                    void* user) {
    auto* c = static_cast<Conn*>(user);
    Req* r = c->find(stream);
    if (r == nullptr || !r->finalSeen || r->status != 200) return 0;
    size_t room = kMaxDoHBody - r->body.size();
    if (r->z == nullptr) {
      r->body.append(reinterpret_cast<const char*>(data), std::min(len, room));
    } else {
      // Undo gzip as the bytes come; the limit counts decoded bytes.
      z_stream* z = r->z;
      z->next_in = const_cast<Bytef*>(data);
      z->avail_in = static_cast<uInt>(len);
      while (z->avail_in > 0 && room > 0) {
        size_t old = r->body.size();
        size_t chunk = std::min<size_t>(room, 16384);
        r->body.resize(old + chunk);
        z->next_out = reinterpret_cast<Bytef*>(r->body.data() + old);
        z->avail_out = static_cast<uInt>(chunk);
        int zr = inflate(z, Z_NO_FLUSH);
        r->body.resize(old + chunk - z->avail_out);
        room = kMaxDoHBody - r->body.size();
        if (zr == Z_STREAM_END) break;
        if (zr != Z_OK && zr != Z_BUF_ERROR) {
          c->origin->failReq(r, Error(fmt::format("gzip: {}", z->msg ? z->msg : "bad data")));
          return 0;
        }
        if (zr == Z_BUF_ERROR) break;
      }
    }
    // What lies beyond the limit is not read: the answer ends here.
    if (r->body.size() >= kMaxDoHBody) c->origin->complete(r);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    auto* c = static_cast<Conn*>(user);
    H2Origin* o = c->origin;
    auto it = c->streams.find(stream);
    if (it == c->streams.end()) return 0;
    Req* r = it->second;
    c->streams.erase(it);
    r->conn = nullptr;
    r->stream = -1;
    if (code == NGHTTP2_NO_ERROR && r->finalSeen) {
      o->complete(r);
    } else if ((code == NGHTTP2_REFUSED_STREAM || code == NGHTTP2_NO_ERROR) && !r->finalSeen &&
               !r->retried) {
      // Not answered at all: refused (the server going away, or too busy),
      // or closed without a word as a server does when it shuts down; in
      // the latter case on a new connection, this one takes no new requests.
      if (code == NGHTTP2_NO_ERROR) c->goaway = true;
      o->retry(r);
    } else if (code == NGHTTP2_NO_ERROR) {
      o->failReq(r, Error("HTTP/2 stream closed without an answer"));
    } else {
      o->failReq(r, Error(fmt::format("HTTP/2 stream error: {}", nghttp2_http2_strerror(code))));
    }
    return 0;
  }

  static int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* o = static_cast<H2Origin*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (o == nullptr) return 0;
    if (o->resume_ != nullptr) SSL_SESSION_free(o->resume_);
    o->resume_ = session;
    return 1;  // the reference is ours now
  }
};

H2Origin::H2Origin(asio::io_context& io, OriginSettings settings)
    : io_(io), settings_(std::move(settings)), deadlineTimer_(io), idleTimer_(io) {}

H2Origin::~H2Origin() {
  *alive_ = false;
  // Requests still out are abandoned without calling their owners.
  auto drop = [](std::shared_ptr<Conn> c) {
    if (!c) return;
    c->state = Conn::kDead;
    c->origin = nullptr;
    asio::error_code ec;
    c->sock.close(ec);
    c->timer.cancel();
    c->resolver.cancel();
  };
  drop(current_);
  for (auto& c : draining_) drop(c);
  for (auto& r : all_) r->reset();
  if (ctx_ != nullptr) {
    SSL_CTX_set_app_data(ctx_, nullptr);
    SSL_CTX_free(ctx_);
  }
  if (resume_ != nullptr) SSL_SESSION_free(resume_);
}

bool H2Origin::Usable() const {
  return !declinedAt_ || Clock::now() - *declinedAt_ >= kDeclineRecheck;
}

H2Origin::Req* H2Origin::acquire() {
  if (!free_.empty()) {
    Req* r = free_.back();
    free_.pop_back();
    return r;
  }
  all_.push_back(std::make_unique<Req>());
  return all_.back().get();
}

void H2Origin::Get(std::string_view path, Clock::time_point deadline, H2Request* owner) {
  Req* r = acquire();
  r->owner = owner;
  r->path.assign(path);
  r->deadline = deadline;
  // Every request has the same time limit, so the list stays in deadline
  // order by appending.
  r->prev = tail_;
  (tail_ != nullptr ? tail_->next : head_) = r;
  tail_ = r;
  lastUse_ = Clock::now();
  armDeadline();
  if (declinedAt_ && !Usable()) {
    r->declined = true;
    complete(r);
    return;
  }
  send(r);
}

void H2Origin::retry(Req* r) {
  r->retried = true;
  send(r);
}

void H2Origin::send(Req* r) {
  if (current_ && current_->state == Conn::kReady && current_->settingsSeen && !current_->goaway) {
    submit(current_, r);
    return;
  }
  r->waiting = true;
  waiting_.push_back(r);
  ensureConn();
}

void H2Origin::ensureConn() {
  if (current_ && !current_->goaway && current_->state != Conn::kDead) return;
  if (current_) {
    if (current_->state != Conn::kDead) draining_.push_back(current_);
    current_.reset();
  }
  auto c = std::make_shared<Conn>(io_);
  c->origin = this;
  current_ = c;
  startConnect(c);
}

void H2Origin::startConnect(std::shared_ptr<Conn> c) {
  ++opened_;
  auto alive = alive_;
  // Connecting, the TLS handshake and the server's first settings together.
  c->timer.expires_after(kConnectLimit);
  c->timer.async_wait([this, c, alive](const asio::error_code& ec) {
    if (ec || !*alive || c->state == Conn::kDead) return;
    failConn(c,
             Error(fmt::format("connection to {} port {} timed out", settings_.connectHost,
                               settings_.port)),
             false);
  });
  auto onConnect = [this, c, alive](const asio::error_code& ec) {
    if (!*alive || c->state == Conn::kDead) return;
    if (ec) {
      failConn(c,
               Error(fmt::format("connect to {} port {}: {}", settings_.connectHost, settings_.port,
                                 ec.message())),
               false);
      return;
    }
    connected(c);
  };
  asio::error_code ec;
  auto ip = asio::ip::make_address(settings_.connectHost, ec);
  if (!ec) {
    auto port = static_cast<uint16_t>(std::stoul(settings_.port));
    c->sock.async_connect(asio::ip::tcp::endpoint(ip, port), onConnect);
    return;
  }
  c->resolver.async_resolve(
      settings_.connectHost, settings_.port,
      [this, c, alive, onConnect](const asio::error_code& ec,
                                  asio::ip::tcp::resolver::results_type results) {
        if (!*alive || c->state == Conn::kDead) return;
        if (ec) {
          failConn(c, Error(fmt::format("resolve {}: {}", settings_.connectHost, ec.message())),
                   false);
          return;
        }
        asio::async_connect(c->sock, results, [onConnect](const asio::error_code& ec, const auto&) {
          onConnect(ec);
        });
      });
}

SSL_CTX* H2Origin::context(Error& err) {
  auto now = Clock::now();
  if (ctx_ != nullptr && now - ctxMade_ < kTrustStoreReload) return ctx_;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    err = Error(fmt::format("TLS setup: {}", tlsErrorText()));
    return ctx_;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const char* file = settings_.caFile.empty() ? nullptr : settings_.caFile.c_str();
  const char* dir = settings_.caPath.empty() ? nullptr : settings_.caPath.c_str();
  if (SSL_CTX_load_verify_locations(ctx, file, dir) != 1) {
    err = Error(fmt::format("TLS trust store: {}", tlsErrorText()));
    SSL_CTX_free(ctx);
    return ctx_;  // the older store, if there is one, still serves
  }
  static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &Callbacks::onNewSession);
  SSL_CTX_set_app_data(ctx, this);
  if (ctx_ != nullptr) {
    SSL_CTX_set_app_data(ctx_, nullptr);
    SSL_CTX_free(ctx_);  // connections still using it keep their own reference
  }
  ctx_ = ctx;
  ctxMade_ = now;
  return ctx_;
}

void H2Origin::connected(std::shared_ptr<Conn> c) {
  asio::error_code ec;
  c->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  c->sock.set_option(asio::socket_base::keep_alive(true), ec);
  int fd = c->sock.native_handle();
  int secs = kKeepAliveSeconds;
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
  c->sock.non_blocking(true, ec);

  Error err;
  SSL_CTX* ctx = context(err);
  if (ctx == nullptr) return failConn(c, err, false);
  c->ssl = SSL_new(ctx);
  c->rbio = BIO_new(BIO_s_mem());
  c->wbio = BIO_new(BIO_s_mem());
  if (c->ssl == nullptr || c->rbio == nullptr || c->wbio == nullptr) {
    BIO_free(c->rbio);
    BIO_free(c->wbio);
    c->rbio = c->wbio = nullptr;
    return failConn(c, Error(fmt::format("TLS setup: {}", tlsErrorText())), false);
  }
  // An empty read buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(c->rbio, -1);
  SSL_set_bio(c->ssl, c->rbio, c->wbio);
  const std::string& host = settings_.host;
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(c->ssl, host.c_str());
    SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(c->ssl, host.c_str());
  }
  if (resume_ != nullptr) SSL_set_session(c->ssl, resume_);
  SSL_set_connect_state(c->ssl);
  c->state = Conn::kHandshake;
  readMore(c);
  pump(c);
}

void H2Origin::handshakeDone(std::shared_ptr<Conn> c) {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(c->ssl, &proto, &len);
  if (len != 2 || std::memcmp(proto, "h2", 2) != 0) {
    // The server speaks HTTP/1.1 only: those requests, and the next ones for
    // a while, belong to the general client.
    declinedAt_ = Clock::now();
    std::vector<Req*> waiting;
    waiting.swap(waiting_);
    retireConn(c);
    for (Req* r : waiting) {
      r->waiting = false;
      r->declined = true;
      complete(r);
    }
    return;
  }
  declinedAt_.reset();

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::onStreamClose);
  int rv = nghttp2_session_client_new(&c->session, cbs, c.get());
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return failConn(c, Error(fmt::format("HTTP/2: {}", nghttp2_strerror(rv))), false);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 1);
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  c->state = Conn::kReady;
  // The waiting requests go once the server's settings are in (see
  // onFrameRecv): sent before, more of them than the server allows at
  // once would be refused.
  armIdle();
}

void H2Origin::sendWaiting(std::shared_ptr<Conn> c) {
  std::vector<Req*> waiting;
  waiting.swap(waiting_);
  for (Req* r : waiting) {
    r->waiting = false;
    submit(c, r);
  }
}

void H2Origin::submit(std::shared_ptr<Conn> c, Req* r) {
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {
      nv(":method", "GET"),
      nv(":scheme", "https"),
      nv(":authority", settings_.authority),
      nv(":path", r->path),
      nv("accept", "application/dns-message"),
      nv("accept-encoding", "gzip"),
  };
  int32_t id =
      nghttp2_submit_request(c->session, nullptr, headers, std::size(headers), nullptr, nullptr);
  if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE && !r->retried) {
    // This connection has used up its stream numbers: a fresh one.
    c->goaway = true;
    return retry(r);
  }
  if (id < 0) return failReq(r, Error(fmt::format("HTTP/2: {}", nghttp2_strerror(id))));
  r->conn = c.get();
  r->stream = id;
  c->streams.emplace(id, r);
  scheduleFlush();
}

void H2Origin::scheduleFlush() {
  if (flushPosted_) return;
  flushPosted_ = true;
  // Requests made while the loop works through what is ready now leave
  // together, in one write.
  AtPassEnd(io_, [this, alive = alive_] {
    if (*alive) flushAll();
  });
}

void H2Origin::flushAll() {
  flushPosted_ = false;
  if (current_ && current_->state == Conn::kReady) flushConn(current_);
  // flushConn may retire a connection: walk a copy.
  auto draining = draining_;
  for (auto& c : draining) {
    if (c->state == Conn::kReady) flushConn(c);
  }
}

void H2Origin::flushConn(std::shared_ptr<Conn> c) {
  for (;;) {
    const uint8_t* data = nullptr;
    h2ssize n = sessionSend(c->session, &data);
    if (n < 0) {
      return failConn(c, Error(fmt::format("HTTP/2: {}", nghttp2_strerror(static_cast<int>(n)))),
                      true);
    }
    if (n == 0) break;
    c->plain.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (!c->plain.empty()) {
    // A memory buffer below TLS: the write is always whole.
    SSL_write(c->ssl, c->plain.data(), static_cast<int>(c->plain.size()));
    c->plain.clear();
  }
  if (size_t pending = BIO_ctrl_pending(c->wbio); pending > 0) {
    size_t old = c->out.size();
    c->out.resize(old + pending);
    BIO_read(c->wbio, c->out.data() + old, static_cast<int>(pending));
  }
  writeOut(c);
  if (c->state == Conn::kReady && !nghttp2_session_want_read(c->session) &&
      !nghttp2_session_want_write(c->session) && c->out.empty() && !c->writing) {
    // The session is over (both sides said GOAWAY and nothing is open).
    retireConn(c);
  }
}

void H2Origin::pump(std::shared_ptr<Conn> c) {
  if (c->state == Conn::kHandshake) {
    ERR_clear_error();
    int r = SSL_do_handshake(c->ssl);
    if (r == 1) {
      handshakeDone(c);
      if (c->state != Conn::kReady) return;
    } else {
      int e = SSL_get_error(c->ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        long verify = SSL_get_verify_result(c->ssl);
        std::string why =
            verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tlsErrorText();
        return failConn(c, Error(fmt::format("TLS handshake with {}: {}", settings_.host, why)),
                        false);
      }
      // The handshake's records still go out below.
      if (size_t pending = BIO_ctrl_pending(c->wbio); pending > 0) {
        size_t old = c->out.size();
        c->out.resize(old + pending);
        BIO_read(c->wbio, c->out.data() + old, static_cast<int>(pending));
      }
      return writeOut(c);
    }
  }
  if (c->state != Conn::kReady) return;
  uint8_t buf[16384];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(c->ssl, buf, sizeof buf);
    if (n > 0) {
      h2ssize used = sessionRecv(c->session, buf, static_cast<size_t>(n));
      if (used < 0) {
        return failConn(
            c, Error(fmt::format("HTTP/2: {}", nghttp2_strerror(static_cast<int>(used)))), true);
      }
      if (c->state != Conn::kReady) return;
      continue;
    }
    int e = SSL_get_error(c->ssl, n);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_ZERO_RETURN)
      return failConn(c, Error("connection closed by the server"), true);
    return failConn(c, Error(fmt::format("TLS: {}", tlsErrorText())), true);
  }
  flushConn(c);
}

void H2Origin::readMore(std::shared_ptr<Conn> c) {
  if (c->reading || c->state == Conn::kDead) return;
  c->reading = true;
  c->sock.async_read_some(
      asio::buffer(c->rbuf), [this, c, alive = alive_](const asio::error_code& ec, size_t n) {
        c->reading = false;
        if (!*alive || c->state == Conn::kDead) return;
        // Replies read here are handed on, and what that
        // sends is flushed, before the loop polls again.
        PassScope pass;
        if (ec) {
          failConn(c,
                   Error(ec == asio::error::eof ? std::string("connection closed by the server")
                                                : fmt::format("read: {}", ec.message())),
                   true);
          return;
        }
        BIO_write(c->rbio, c->rbuf.data(), static_cast<int>(n));
        pump(c);
        readMore(c);
      });
}

void H2Origin::writeOut(std::shared_ptr<Conn> c) {
  if (c->writing || c->out.empty() || c->state == Conn::kDead) return;
  // Try at once: nearly always the whole batch goes in this one call.
  asio::error_code ec;
  size_t n = c->sock.write_some(asio::buffer(c->out), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    n = 0;
  } else if (ec) {
    return failConn(c, Error(fmt::format("write: {}", ec.message())), true);
  }
  c->out.erase(0, n);
  if (c->out.empty()) return;
  c->writing = true;
  c->sending.swap(c->out);
  asio::async_write(c->sock, asio::buffer(c->sending),
                    [this, c, alive = alive_](const asio::error_code& ec, size_t) {
                      c->writing = false;
                      c->sending.clear();
                      if (!*alive || c->state == Conn::kDead) return;
                      if (ec)
                        return failConn(c, Error(fmt::format("write: {}", ec.message())), true);
                      writeOut(c);
                    });
}

void H2Origin::retireConn(std::shared_ptr<Conn> c) {
  failConn(c, Error("connection closed"), true);
}

void H2Origin::failConn(std::shared_ptr<Conn> c, const Error& err, bool retryable) {
  if (c->state == Conn::kDead) return;
  // Requests wait for a connection until it has the server's settings.
  bool wasReady = c->state == Conn::kReady && c->settingsSeen;
  c->state = Conn::kDead;
  asio::error_code ec;
  c->sock.close(ec);
  c->timer.cancel();
  c->resolver.cancel();
  bool wasCurrent = current_ == c;
  if (wasCurrent) {
    current_.reset();
  } else {
    std::erase(draining_, c);
  }
  // Requests the server had not begun to answer go to a new connection
  // once; the others fail with the connection's error.
  std::vector<Req*> again;
  for (auto& [id, r] : c->streams) {
    r->conn = nullptr;
    r->stream = -1;
    if (retryable && !r->finalSeen && !r->retried) {
      again.push_back(r);
    } else {
      failReq(r, err);
    }
  }
  c->streams.clear();
  if (wasCurrent && !wasReady) {
    std::vector<Req*> waiting;
    waiting.swap(waiting_);
    for (Req* r : waiting) {
      r->waiting = false;
      failReq(r, err);
    }
  }
  std::sort(again.begin(), again.end(),
            [](const Req* a, const Req* b) { return a->deadline < b->deadline; });
  for (Req* r : again) retry(r);
}

void H2Origin::failReq(Req* r, const Error& err) {
  if (r->done) return;
  r->error = err;
  complete(r);
}

void H2Origin::complete(Req* r) {
  if (r->done) return;
  r->done = true;
  (r->prev != nullptr ? r->prev->next : head_) = r->next;
  (r->next != nullptr ? r->next->prev : tail_) = r->prev;
  r->prev = r->next = nullptr;
  if (r->waiting) {
    r->waiting = false;
    std::erase(waiting_, r);
  }
  if (r->conn != nullptr) cancelStream(r);
  finished_.push_back(r);
  if (!dispatchPosted_) {
    dispatchPosted_ = true;
    AtPassEnd(io_, [this, alive = alive_] {
      if (*alive) dispatch();
    });
  }
}

void H2Origin::cancelStream(Req* r) {
  Conn* c = r->conn;
  c->streams.erase(r->stream);
  nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, r->stream, NGHTTP2_CANCEL);
  r->conn = nullptr;
  r->stream = -1;
  scheduleFlush();
}

void H2Origin::dispatch() {
  dispatchPosted_ = false;
  dispatching_.swap(finished_);
  for (Req* r : dispatching_) {
    H2Result res;
    res.declined = r->declined;
    res.reply.error = r->error;
    if (!r->error && !r->declined) {
      res.reply.status = r->status;
      res.reply.contentType = r->contentType;
      res.reply.body = r->body;
      res.location = r->location;
    }
    // The reply's texts stay valid through the call: the request goes back
    // to the pool only afterwards.
    r->owner->H2Done(res);
    r->reset();
    free_.push_back(r);
  }
  dispatching_.clear();
}

void H2Origin::armDeadline() {
  if (deadlineArmed_ || head_ == nullptr) return;
  deadlineArmed_ = true;
  deadlineAt_ = head_->deadline;
  deadlineTimer_.expires_at(deadlineAt_);
  deadlineTimer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
    if (!*alive || ec) return;
    deadlineArmed_ = false;
    onDeadline();
  });
}

void H2Origin::onDeadline() {
  auto now = Clock::now();
  while (head_ != nullptr && head_->deadline <= now) {
    failReq(head_, Error(fmt::format("timed out after {}s", kDoHTimeoutMs / 1000)));
  }
  armDeadline();
}

void H2Origin::armIdle() {
  if (idleArmed_) return;
  idleArmed_ = true;
  idleTimer_.expires_at(lastUse_ + kIdleClose);
  idleTimer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
    if (!*alive || ec) return;
    idleArmed_ = false;
    onIdle();
  });
}

void H2Origin::onIdle() {
  if (!current_ || current_->state != Conn::kReady) return;
  if (!current_->streams.empty() || Clock::now() - lastUse_ < kIdleClose) return armIdle();
  // Unused for the whole idle period: say goodbye and close.
  auto c = current_;
  nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
  flushConn(c);
  retireConn(c);
}

}  // namespace norvale::bridge
