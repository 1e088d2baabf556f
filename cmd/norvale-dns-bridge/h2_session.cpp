// nghttp2 in memory: the one place of the bridge that speaks its API.

#include "cmd/norvale-dns-bridge/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>
#include <iterator>

namespace norvale::bridge {

namespace {

#if NGHTTP2_VERSION_NUM >= 0x013d00
using h2ssize = nghttp2_ssize;
// Hands all the given bytes to nghttp2, which parses them and fires the callbacks below before it
// returns; a negative result is an nghttp2 error code.
h2ssize sessionRecv(nghttp2_session* s, const uint8_t* d, size_t n) {
  return nghttp2_session_mem_recv2(s, d, n);
}
// Points d at the next chunk of serialized frames: zero means nothing is queued, and a negative
// value is an error code.
h2ssize sessionSend(nghttp2_session* s, const uint8_t** d) {
  return nghttp2_session_mem_send2(s, d);
}
#else
using h2ssize = ssize_t;
// The same two calls, for builds that use the library's ssize_t functions.
h2ssize sessionRecv(nghttp2_session* s, const uint8_t* d, size_t n) {
  return nghttp2_session_mem_recv(s, d, n);
}
h2ssize sessionSend(nghttp2_session* s, const uint8_t** d) {
  return nghttp2_session_mem_send(s, d);
}
#endif

// Views nghttp2's bytes without copying: the view lives only as long as the callback, so handlers
// copy whatever they keep.
std::string_view text(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// Callers compare a Get result with kNoStreamIds, so it must equal nghttp2's code for running out
// of stream ids.
static_assert(H2Session::kNoStreamIds == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE);

// Frees the nghttp2 session when session_ is reset or the H2Session goes.
void H2Session::Deleter::operator()(nghttp2_session* s) const { nghttp2_session_del(s); }

struct H2Session::Callbacks {
  // The user data given to nghttp2_session_client_new is the H2Session itself.
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    // Header fields arrive for other frame types too; only those of HEADERS frames describe an
    // answer.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    self(user).events_.H2Header(frame->hd.stream_id, text(name, namelen), text(value, valuelen));
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Events& ev = self(user).events_;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // Only the server's own SETTINGS, not its ack of ours, tell that its limits are known.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) ev.H2Settings();
        break;
      case NGHTTP2_GOAWAY:
        ev.H2GoAway();
        break;
      case NGHTTP2_PING:
        // Only acks matter here: nghttp2 answers the server's PINGs by itself.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) ev.H2PingAck();
        break;
      case NGHTTP2_HEADERS:
        // Runs after every field of the frame has passed through onHeader; END_STREAM tells that
        // no body follows.
        ev.H2HeadersDone(frame->hd.stream_id, (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
        break;
      default:
        break;
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                    void* user) {
    self(user).events_.H2Data(stream, text(data, len));
    return 0;
  }

  // Comes for every stream end, whether answered, reset or refused, with the HTTP/2 error code.
  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    self(user).events_.H2StreamClosed(stream, code);
    return 0;
  }

  // nghttp2's own words for what went wrong, kept for the log line that
  // says why the connection ended.
  static int onError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
    self(user).trouble_.assign(msg, len);
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    // Only the first reason is kept, and a NO_ERROR goodbye such as Shutdown's is not trouble, so
    // flushConn closes such a connection without a log line.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
        s.trouble_.empty()) {
      // nghttp2 puts its reason in the GOAWAY's debug data.
      std::string_view why(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                           frame->goaway.opaque_data_len);
      s.trouble_ =
          fmt::format("sent GOAWAY {}{}{}", nghttp2_http2_strerror(frame->goaway.error_code),
                      why.empty() ? "" : ": ", why);
    }
    return 0;
  }
};

Result<std::unique_ptr<H2Session>> H2Session::Client(Events& events, int32_t window) {
  // Made first so that its address can serve as nghttp2's user data.
  std::unique_ptr<H2Session> s(new H2Session(events));
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail("HTTP/2: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_error_callback2(cbs, &Callbacks::onError);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::onFrameSend);
  nghttp2_session* raw = nullptr;
  int rv = nghttp2_session_client_new(&raw, cbs, s.get());
  // nghttp2 keeps its own copy of the callbacks, so the set can go at once.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Fail(fmt::format("HTTP/2: {}", nghttp2_strerror(rv)));
  s->session_.reset(raw);
  // Turns server push off; this SETTINGS is only queued and leaves with the first TakeOutput.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 is the connection: its receive window becomes window bytes, 1048576 for
  // kConnectionWindow.
  nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, window);
  return s;
}

H2Session::~H2Session() = default;

Status H2Session::Receive(std::string_view data) {
  h2ssize used =
      sessionRecv(session_.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // A failure's message prefers the reason that onError or onFrameSend already stored over
  // nghttp2's generic text.
  if (used >= 0) return {};
  std::string why = nghttp2_strerror(static_cast<int>(used));
  if (trouble_.empty()) trouble_ = why;
  return Fail(fmt::format("HTTP/2: {}", trouble_));
}

Status H2Session::TakeOutput(std::string& out) {
  // Loops until nghttp2 has nothing left, so out gathers every queued frame for a single write.
  for (;;) {
    const uint8_t* data = nullptr;
    h2ssize n = sessionSend(session_.get(), &data);
    if (n < 0) return Fail(fmt::format("HTTP/2: {}", nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) return {};
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

// Returns the new stream's id, or a negative error code such as kNoStreamIds.
int32_t H2Session::Get(std::string_view authority, std::string_view path) {
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  // nghttp2 copies names and values during the submit, so the views need only outlive this call.
  const nghttp2_nv headers[] = {
      nv(":method", "GET"),
      nv(":scheme", "https"),
      nv(":authority", authority),
      nv(":path", path),
      nv("accept", "application/dns-message"),
      nv("accept-encoding", "gzip"),
  };
  return nghttp2_submit_request(session_.get(), nullptr, headers, std::size(headers), nullptr,
                                nullptr);
}

std::string H2Session::ErrorText(int code) { return nghttp2_strerror(code); }

std::string H2Session::CodeText(uint32_t code) { return nghttp2_http2_strerror(code); }

void H2Session::Cancel(int32_t stream) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

void H2Session::Ping() { nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr); }

// Queues a NO_ERROR GOAWAY; no new streams start after it.
void H2Session::Shutdown() { nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR); }

bool H2Session::Finished() const {
  // True once nghttp2 expects nothing more in either direction, as after both goodbyes went out.
  return !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get());
}

}  // namespace norvale::bridge
