// The TLS client engine against a real OpenSSL server end in memory,
// driven step by step with no sockets: handshakes, data both ways, the
// server's close, garbage, a record cut in two, and certificates for the
// wrong name or from an unknown issuer.

#include "cmd/norvale-dns-bridge/tls_engine.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace norvale::bridge {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Issued {
  Key key;
  Cert cert;
};

// A certificate for `names` (an X.509 alternative-name list such as
// "DNS:dns.test"), signed by `issuer`, or by itself as a CA when null.
Issued issue(const std::string& names, const Issued* issuer, const char* caName = "Test CA") {
  Issued out{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* c = out.cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), issuer == nullptr ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME* name = X509_get_subject_name(c);
  const char* cn = issuer == nullptr ? caName : "server";
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer == nullptr ? c : issuer->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  X509_set_pubkey(c, out.key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, signer, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer == nullptr) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign");
  } else {
    add(NID_subject_alt_name, names);
  }
  X509_sign(c, issuer == nullptr ? out.key.get() : issuer->key.get(), EVP_sha256());
  return out;
}

// The server end of one connection, in memory.
class MemServer {
 public:
  MemServer(const Issued& id, std::string alpn) : alpn_(std::move(alpn)) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), id.key.get());
    SSL_CTX_set_alpn_select_cb(ctx_.get(), &MemServer::selectAlpn, this);
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_accept_state(ssl_.get());
  }

  void Receive(const std::string& bytes) {
    BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
    if (!SSL_is_init_finished(ssl_.get())) SSL_do_handshake(ssl_.get());
  }
  std::string Output() {
    std::string s(BIO_ctrl_pending(out_), '\0');
    if (!s.empty()) BIO_read(out_, s.data(), static_cast<int>(s.size()));
    return s;
  }
  std::string Read() {
    std::string got;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl_.get(), buf, sizeof buf)) > 0) got.append(buf, n);
    return got;
  }
  void Write(const std::string& s) { SSL_write(ssl_.get(), s.data(), static_cast<int>(s.size())); }
  void CloseNotify() { SSL_shutdown(ssl_.get()); }
  bool Up() const { return SSL_is_init_finished(ssl_.get()); }

 private:
  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen,
                        const unsigned char* in, unsigned inLen, void* arg) {
    auto* self = static_cast<MemServer*>(arg);
    for (unsigned i = 0; i < inLen; i += 1 + in[i]) {
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == self->alpn_) {
        *out = in + i + 1;
        *outLen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  std::string alpn_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

class TlsEngineTest : public ::testing::Test {
 public:
  TlsEngineTest() : ca(issue("", nullptr)) {
    char tmpl[] = "/tmp/norvale-tls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    caFile = dir + "/ca.pem";
    FILE* f = std::fopen(caFile.c_str(), "w");
    PEM_write_X509(f, ca.cert.get());
    std::fclose(f);
  }
  ~TlsEngineTest() override { std::filesystem::remove_all(dir); }

  // A client for `host` against a server showing a certificate for
  // `names` from the test CA (or, with `trusted` false, from a CA the
  // client does not know).
  void Start(const std::string& host, const std::string& names, std::string alpn = "h2",
             bool trusted = true) {
    Issued other = issue("", nullptr, "Unknown CA");
    Issued leaf = issue(names, trusted ? &ca : &other);
    server = std::make_unique<MemServer>(leaf, std::move(alpn));
    auto ctx = NewTlsClientContext(caFile, "");
    ASSERT_TRUE(ctx) << ctx.error().Text();
    context = std::move(*ctx);
    auto e = TlsEngine::Connect(context.get(), host, nullptr);
    ASSERT_TRUE(e) << e.error().Text();
    client = std::move(*e);
  }

  // One flight each way; the client's handshake state after it.
  Result<bool> Step() {
    std::string out;
    client->Drain(out);
    server->Receive(out);
    client->Feed(server->Output());
    return client->Handshake();
  }
  // Steps until the handshake ends one way or the other.
  Result<bool> Handshake() {
    for (int i = 0; i < 10; ++i) {
      auto r = Step();
      if (!r || *r) {
        // The client's last flight (its Finished) reaches the server.
        std::string out;
        client->Drain(out);
        server->Receive(out);
        client->Feed(server->Output());
        return r;
      }
    }
    return false;
  }
  std::string ToServer(const std::string& data) {
    client->Write(data);
    std::string out;
    client->Drain(out);
    server->Receive(out);
    return server->Read();
  }

  Issued ca;
  std::string dir, caFile;
  TlsContext context;
  std::unique_ptr<MemServer> server;
  std::unique_ptr<TlsEngine> client;
};

TEST_F(TlsEngineTest, HandshakeAndDataBothWays) {
  struct Case {
    std::string serverAlpn;
    std::string_view want;
  };
  for (const Case& c : {Case{"h2", "h2"}, Case{"http/1.1", "http/1.1"}, Case{"none", ""}}) {
    SCOPED_TRACE(c.serverAlpn);
    Start("dns.test", "DNS:dns.test", c.serverAlpn);
    auto first = Step();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first) << "done before the server's flight was read";
    auto done = Handshake();
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_TRUE(*done);
    EXPECT_TRUE(server->Up());
    EXPECT_EQ(client->Alpn(), c.want);

    EXPECT_EQ(ToServer("query"), "query");
    const std::string big(100000, 'q');
    EXPECT_EQ(ToServer(big), big);

    server->Write("answer");
    server->Write(big);
    client->Feed(server->Output());
    std::string plain;
    ASSERT_TRUE(client->Read(plain));
    EXPECT_EQ(plain, "answer" + big);
  }
}

// A record that arrives in two pieces is held until it is whole.
TEST_F(TlsEngineTest, TruncatedRecordWaitsForTheRest) {
  Start("dns.test", "DNS:dns.test");
  ASSERT_TRUE(Handshake().value_or(false));
  std::string plain;
  ASSERT_TRUE(client->Read(plain));  // the server's session tickets
  server->Write(std::string(1000, 'a'));
  std::string record = server->Output();
  for (size_t cut : {size_t{1}, size_t{5}, record.size() - 1}) {
    SCOPED_TRACE(cut);
    plain.clear();
    client->Feed(record.substr(0, cut));
    ASSERT_TRUE(client->Read(plain));
    EXPECT_EQ(plain, "");
    client->Feed(record.substr(cut));
    ASSERT_TRUE(client->Read(plain));
    EXPECT_EQ(plain, std::string(1000, 'a'));
    server->Write(std::string(1000, 'a'));
    record = server->Output();
  }
}

// The server's close_notify ends the stream after what came before it.
TEST_F(TlsEngineTest, CloseNotifyAfterTheLastBytes) {
  Start("dns.test", "DNS:dns.test");
  ASSERT_TRUE(Handshake().value_or(false));
  server->Write("last");
  server->CloseNotify();
  client->Feed(server->Output());
  std::string plain;
  auto r = client->Read(plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connection closed by the server");
  EXPECT_EQ(plain, "last");
}

// Bytes that are no TLS end the handshake or the stream with an error.
TEST_F(TlsEngineTest, GarbageFromThePeer) {
  const std::string garbage[] = {
      "HTTP/1.1 400 Bad Request\r\n\r\n",
      std::string("\x17\x03\x03\x00\x08garbage!", 13),  // a record that does not decrypt
      std::string(64, '\0'),
  };
  for (const std::string& g : garbage) {
    SCOPED_TRACE(g);
    // In place of the server's first flight.
    Start("dns.test", "DNS:dns.test");
    ASSERT_FALSE(client->Handshake().value_or(true));
    std::string hello;
    client->Drain(hello);
    EXPECT_FALSE(hello.empty());
    client->Feed(g);
    auto hs = client->Handshake();
    ASSERT_FALSE(hs);
    EXPECT_TRUE(hs.error().Text().starts_with("TLS handshake with dns.test: "))
        << hs.error().Text();
    // In the middle of a working stream.
    Start("dns.test", "DNS:dns.test");
    ASSERT_TRUE(Handshake().value_or(false));
    server->Write("before");
    client->Feed(server->Output() + g);
    std::string plain;
    auto r = client->Read(plain);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("TLS: ")) << r.error().Text();
    EXPECT_EQ(plain, "before");
  }
}

// The certificate must name the host (an IP address as an address) and
// come from the trust store.
TEST_F(TlsEngineTest, CertificateChecks) {
  struct Case {
    std::string host;
    std::string names;
    bool trusted;
    int verify;  // X509_V_OK: the handshake succeeds
  };
  const Case cases[] = {
      {"dns.test", "DNS:dns.test", true, X509_V_OK},
      {"dns.test", "DNS:other.test, DNS:dns.test", true, X509_V_OK},
      {"a.dns.test", "DNS:*.dns.test", true, X509_V_OK},
      {"dns.test", "DNS:other.test", true, X509_V_ERR_HOSTNAME_MISMATCH},
      {"foo.dns.test", "DNS:f*.dns.test", true, X509_V_ERR_HOSTNAME_MISMATCH},
      {"a.b.dns.test", "DNS:*.dns.test", true, X509_V_ERR_HOSTNAME_MISMATCH},
      {"192.0.2.1", "IP:192.0.2.1", true, X509_V_OK},
      {"192.0.2.1", "DNS:192.0.2.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"192.0.2.2", "IP:192.0.2.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"2001:db8::1", "IP:2001:db8::1", true, X509_V_OK},
      {"dns.test", "DNS:dns.test", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.names);
    Start(c.host, c.names, "h2", c.trusted);
    auto r = Handshake();
    if (c.verify == X509_V_OK) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(*r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "TLS handshake with " + c.host + ": " + X509_verify_cert_error_string(c.verify));
  }
}

// A trust store that cannot be read is an error, not a context that
// trusts nothing.
TEST_F(TlsEngineTest, UnreadableTrustStore) {
  auto ctx = NewTlsClientContext(dir + "/missing.pem", "");
  ASSERT_FALSE(ctx);
  EXPECT_TRUE(ctx.error().Text().starts_with("TLS trust store: ")) << ctx.error().Text();
}

}  // namespace
}  // namespace norvale::bridge
