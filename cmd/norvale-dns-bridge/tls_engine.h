#pragma once

// The client side of TLS over memory buffers, with no I/O of its own: bytes
// read from the wire go in, records for the wire and decrypted bytes come
// out. The transport moves the bytes; tests drive it against a server end
// in memory, step by step.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

// OpenSSL's types, as OpenSSL names them, so that this header need not
// include its headers.
struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;
struct bio_st;

namespace norvale::bridge {

struct TlsContextFree {
  void operator()(ssl_ctx_st* c) const;
};
using TlsContext = std::unique_ptr<ssl_ctx_st, TlsContextFree>;

// A client context that verifies the server against the trust store in
// `caFile` and/or `caPath` and offers HTTP/2, then HTTP/1.1.
Result<TlsContext> NewTlsClientContext(const std::string& caFile, const std::string& caPath);

class TlsEngine {
 public:
  // A handshake with `host` (an IP address or a name: the TLS server name
  // and the name the certificate must carry), resuming `resume` if given.
  static Result<std::unique_ptr<TlsEngine>> Connect(ssl_ctx_st* ctx, const std::string& host,
                                                    ssl_session_st* resume);
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  // Bytes read from the wire.
  void Feed(std::string_view wire);
  // Takes the handshake as far as the bytes fed allow: true once it is
  // done, false while it waits for the server.
  Result<bool> Handshake();
  // The protocol the server chose ("h2", "http/1.1", or empty).
  std::string_view Alpn() const;
  // Appends to `plain` everything the records fed so far decrypt to. An
  // error when the stream cannot go on: the server closed it (after what
  // came before the close, which is appended all the same) or sent
  // something TLS refuses.
  Status Read(std::string& plain);
  // Encrypts `data`; a memory buffer below takes it whole.
  void Write(std::string_view data);
  // Moves the records waiting for the wire to the end of `out`.
  void Drain(std::string& out);

 private:
  struct SslFree {
    void operator()(ssl_st* s) const;
  };
  TlsEngine() = default;

  std::string host_;
  std::unique_ptr<ssl_st, SslFree> ssl_;  // owns both memory buffers
  bio_st* rbio_ = nullptr;                // bytes from the wire, for TLS to read
  bio_st* wbio_ = nullptr;                // TLS records, for the wire
};

}  // namespace norvale::bridge
