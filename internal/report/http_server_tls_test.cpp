// The HTTP front's connections as the fleet makes them, a new one per
// request: every one is served whichever I/O loop it lands on, and over TLS
// the server hands out nothing to resume (the devices never resume, and the
// state kept for it was paid on every handshake).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/compliance/test_support.h"
#include "internal/report/http_server.h"

namespace norvale::report {
namespace {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, FreeWith<X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<SSL_free>>;
using SessionPtr = std::unique_ptr<SSL_SESSION, FreeWith<SSL_SESSION_free>>;
using FilePtr = std::unique_ptr<FILE, FreeWith<fclose>>;

// A throwaway ECDSA P-256 certificate for 127.0.0.1 and its key, as PEM.
bool writeSelfSigned(const std::string& certPath, const std::string& keyPath) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  FilePtr c(std::fopen(certPath.c_str(), "w")), k(std::fopen(keyPath.c_str(), "w"));
  return c && k && PEM_write_X509(c.get(), cert.get()) == 1 &&
         PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// One request over a TLS connection made by hand, offering `offer` to
// resume, and what the server gave besides the answer.
struct Visit {
  bool answered = false;
  bool resumed = false;
  SessionPtr session;  // what the client would keep for the next time
};

Visit visit(uint16_t port, SSL_CTX* ctx, SSL_SESSION* offer) {
  Visit v;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SslPtr ssl(SSL_new(ctx));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      SSL_set_fd(ssl.get(), fd) == 1 && (!offer || SSL_set_session(ssl.get(), offer) == 1) &&
      SSL_connect(ssl.get()) == 1) {
    const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    SSL_write(ssl.get(), req.data(), static_cast<int>(req.size()));
    // To the end of the (empty-bodied) answer, which a ticket, when there is
    // one, precedes; not to the end of the stream, since a connection cut
    // without a TLS close would spoil the session for resuming anyway.
    std::string got;
    char buf[4096];
    for (int n; !got.contains("\r\n\r\n") && (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;)
      got.append(buf, n);
    v.answered = got.starts_with("HTTP/1.1 200");
    v.resumed = SSL_session_reused(ssl.get()) == 1;
    v.session.reset(SSL_get1_session(ssl.get()));
    SSL_shutdown(ssl.get());
  }
  close(fd);
  return v;
}

class HttpServerConnections : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(writeSelfSigned(cert, key)); }

  // A client of TLS `version` (0: any) that does not check the certificate.
  static CtxPtr client(int version) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (ctx && version) {
      SSL_CTX_set_min_proto_version(ctx.get(), version);
      SSL_CTX_set_max_proto_version(ctx.get(), version);
    }
    if (ctx) SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }

  compliance::testing::TempDir tmp;
  std::string cert = tmp / "cert.pem", key = tmp / "key.pem";
};

TEST_F(HttpServerConnections, EveryLoopServesItsShareOfNewConnections) {
  // Connections go to the loops in turn: more clients than loops, each
  // connecting several times, reach every loop many times over and at once.
  auto srv = HttpServer::start(
      {.listen = "127.0.0.1:0", .tlsCert = cert, .tlsKey = key, .ioThreads = 3, .workers = 2},
      [](const Request&) { return Response{}; });
  ASSERT_TRUE(srv) << srv.error().Message();
  CtxPtr ctx = client(0);
  ASSERT_TRUE(ctx);
  constexpr int kClients = 7, kEach = 5;
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) served += visit((*srv)->port(), ctx.get(), nullptr).answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), kClients * kEach);
}

TEST_F(HttpServerConnections, TlsOffersNothingToResume) {
  auto srv = HttpServer::start(
      {.listen = "127.0.0.1:0", .tlsCert = cert, .tlsKey = key, .ioThreads = 2, .workers = 1},
      [](const Request&) { return Response{}; });
  ASSERT_TRUE(srv) << srv.error().Message();
  struct Case {
    const char* name;
    int version;
  };
  // TLS 1.3 resumes by tickets only; TLS 1.2 by a ticket or the server's
  // cache of session identifiers.
  for (const Case& c : {Case{"TLS 1.3", TLS1_3_VERSION}, Case{"TLS 1.2", TLS1_2_VERSION}}) {
    SCOPED_TRACE(c.name);
    CtxPtr ctx = client(c.version);
    ASSERT_TRUE(ctx);
    Visit first = visit((*srv)->port(), ctx.get(), nullptr);
    ASSERT_TRUE(first.answered);
    ASSERT_TRUE(first.session);
    EXPECT_FALSE(SSL_SESSION_is_resumable(first.session.get()));
    Visit second = visit((*srv)->port(), ctx.get(), first.session.get());
    EXPECT_TRUE(second.answered);
    EXPECT_FALSE(second.resumed);
  }
}

// A TCP connection that never starts its handshake: it holds a handshake
// slot until it is closed.
int silentConnection(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HttpServerConnections, NewConnectionsWaitWhileTheHandshakeBoundIsTaken) {
  CtxPtr ctx = client(0);
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    size_t bound;
    bool servedBeside;  // whether a client is served while the silent one is open
  };
  for (const Case& c : {Case{"default bound", 0, true}, Case{"bound of one", 1, false}}) {
    SCOPED_TRACE(c.name);
    auto srv = HttpServer::start({.listen = "127.0.0.1:0",
                                  .tlsCert = cert,
                                  .tlsKey = key,
                                  .ioThreads = 1,
                                  .workers = 1,
                                  .maxHandshakes = c.bound},
                                 [](const Request&) { return Response{}; });
    ASSERT_TRUE(srv) << srv.error().Message();
    // Queued first, so taken first: it holds the one slot there is.
    int silent = silentConnection((*srv)->port());
    ASSERT_GE(silent, 0);
    std::atomic<bool> done{false}, answered{false};
    std::thread other([&] {
      answered = visit((*srv)->port(), ctx.get(), nullptr).answered;
      done = true;
    });
    if (c.servedBeside) {
      other.join();
      EXPECT_TRUE(answered.load());
      close(silent);
      continue;
    }
    // Not taken off the queue while the slot is held (a slow machine can
    // only make this hold more easily, never fail it)...
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done.load());
    // ...and served once the silent connection's handshake ends.
    close(silent);
    other.join();
    EXPECT_TRUE(answered.load());
  }
}

}  // namespace
}  // namespace norvale::report
