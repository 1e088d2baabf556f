#pragma once

// The byte stream under the DoH endpoint's HTTP/2 connection, and the real
// one: TCP, then TLS over memory buffers, driven by the event loop. The
// HTTP/2 layer above sees only this interface, so tests put a scripted
// stream in its place.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/norvale-dns-bridge/doh_types.h"
#include "internal/base/error.h"

namespace norvale::bridge {

class ByteStream {
 public:
  class Events {
   public:
    // Connected and secured; `alpn` is the protocol the server chose ("h2",
    // "http/1.1", or empty).
    virtual void StreamUp(std::string_view alpn) = 0;
    // Bytes from the server. May be called several times in one loop pass.
    virtual void StreamBytes(std::string_view data) = 0;
    // The stream failed or the server closed it; nothing follows.
    virtual void StreamDown(const Error& why) = 0;

   protected:
    ~Events() = default;
  };

  virtual ~ByteStream() = default;
  // Starts connecting. StreamUp or StreamDown follows, later, from the loop.
  virtual void Open(Events* events) = 0;
  // Sends bytes after StreamUp; a failure is reported by StreamDown, later.
  virtual void Send(std::string_view data) = 0;
  // Ends the stream at once; no event follows. The owner may call it from
  // inside an event.
  virtual void Close() = 0;
};

using StreamMaker = std::function<std::unique_ptr<ByteStream>()>;

// Where and how to reach the origin.
struct OriginSettings {
  std::string host;         // URL host, no brackets: TLS server name and certificate name
  std::string authority;    // ":authority" of every request (host, and port when not 443)
  std::string port;         // port to connect to (numeric)
  std::string connectHost;  // the bootstrap address, or `host` to be resolved
  std::string caFile;       // trust store: a bundle file, a directory, or both
  std::string caPath;
};

// Makes TLS streams to one origin. The parsed trust store and the last
// session ticket are shared by its streams: the store is read again after a
// while (a changed system store is seen), the ticket shortens a reconnect.
class TlsStreams {
 public:
  TlsStreams(asio::io_context& io, OriginSettings settings);
  ~TlsStreams();
  TlsStreams(const TlsStreams&) = delete;
  TlsStreams& operator=(const TlsStreams&) = delete;

  std::unique_ptr<ByteStream> Make();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvale::bridge
