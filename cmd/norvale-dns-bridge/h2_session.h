#pragma once

// One HTTP/2 client session, in memory: bytes from the server go in, frames
// for the server come out, and what happened is told through Events. It
// knows nghttp2 and HTTP/2 streams, nothing of sockets, TLS, DNS or time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

struct nghttp2_session;

namespace norvale::bridge {

class H2Session {
 public:
  class Events {
   public:
    // One field of a response header block.
    virtual void H2Header(int32_t stream, std::string_view name, std::string_view value) = 0;
    // A whole response header block came; `endStream` when no body follows.
    virtual void H2HeadersDone(int32_t stream, bool endStream) = 0;
    virtual void H2Data(int32_t stream, std::string_view data) = 0;
    // The stream is over: `code` is NO_ERROR for a normal end, else the
    // reset's error code.
    virtual void H2StreamClosed(int32_t stream, uint32_t code) = 0;
    // The server's first SETTINGS: its stream limit is known now.
    virtual void H2Settings() = 0;
    virtual void H2GoAway() = 0;
    virtual void H2PingAck() = 0;

   protected:
    ~Events() = default;
  };

  // `window` is the connection's receive window.
  static Result<std::unique_ptr<H2Session>> Client(Events& events, int32_t window);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Feeds bytes from the server. An error means the session is broken; it
  // names nghttp2's reason.
  Status Receive(std::string_view data);
  // Appends the frames waiting to be sent.
  Status TakeOutput(std::string& out);

  // Starts a GET; returns the stream, or a negative nghttp2 error code
  // (kNoStreamIds when this session has used up its stream numbers).
  int32_t Get(std::string_view authority, std::string_view path);
  static constexpr int32_t kNoStreamIds = -509;  // NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE
  static std::string ErrorText(int code);
  // The name of an HTTP/2 error code (of a reset or a GOAWAY).
  static std::string CodeText(uint32_t code);

  // Ends a stream with CANCEL (its answer is of no more use).
  void Cancel(int32_t stream);
  void Ping();
  // Says goodbye (GOAWAY, NO_ERROR): the streams open go on, no new ones.
  void Shutdown();
  // Neither side has anything more to say.
  bool Finished() const;
  // Why nghttp2 gave up on the connection, when it did (a protocol error of
  // the server's, too large a header block, a flood of frames); empty
  // otherwise.
  const std::string& Trouble() const { return trouble_; }

 private:
  struct Callbacks;
  struct Deleter {
    void operator()(nghttp2_session* s) const;
  };
  explicit H2Session(Events& events) : events_(events) {}

  Events& events_;
  std::unique_ptr<nghttp2_session, Deleter> session_;
  std::string trouble_;
};

}  // namespace norvale::bridge
