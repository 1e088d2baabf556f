// TLS over memory buffers for the DoH endpoint's connection.

#include "cmd/norvale-dns-bridge/tls_engine.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <asio/ip/address.hpp>

namespace norvale::bridge {

namespace {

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

}  // namespace

void TlsContextFree::operator()(SSL_CTX* c) const {
  // A context may outlive what its application data points to (its last
  // connection keeps it); nothing may reach that through it afterwards.
  SSL_CTX_set_app_data(c, nullptr);
  SSL_CTX_free(c);
}

void TlsEngine::SslFree::operator()(SSL* s) const { SSL_free(s); }

Result<TlsContext> NewTlsClientContext(const std::string& caFile, const std::string& caPath) {
  TlsContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(fmt::format("TLS setup: {}", tlsErrorText()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const char* file = caFile.empty() ? nullptr : caFile.c_str();
  const char* dir = caPath.empty() ? nullptr : caPath.c_str();
  if (SSL_CTX_load_verify_locations(ctx.get(), file, dir) != 1)
    return Fail(fmt::format("TLS trust store: {}", tlsErrorText()));
  static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN - 1);
  return ctx;
}

Result<std::unique_ptr<TlsEngine>> TlsEngine::Connect(SSL_CTX* ctx, const std::string& host,
                                                      SSL_SESSION* resume) {
  std::unique_ptr<TlsEngine> t(new TlsEngine);
  t->host_ = host;
  t->ssl_.reset(SSL_new(ctx));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!t->ssl_ || rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return Fail(fmt::format("TLS setup: {}", tlsErrorText()));
  }
  // An empty read buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(rbio, -1);
  SSL* ssl = t->ssl_.get();
  SSL_set_bio(ssl, rbio, wbio);
  t->rbio_ = rbio;
  t->wbio_ = wbio;
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
  }
  if (resume != nullptr) SSL_set_session(ssl, resume);
  SSL_set_connect_state(ssl);
  return t;
}

TlsEngine::~TlsEngine() = default;

void TlsEngine::Feed(std::string_view wire) {
  BIO_write(rbio_, wire.data(), static_cast<int>(wire.size()));
}

Result<bool> TlsEngine::Handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) return true;
  int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
  long verify = SSL_get_verify_result(ssl_.get());
  std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tlsErrorText();
  return Fail(fmt::format("TLS handshake with {}: {}", host_, why));
}

std::string_view TlsEngine::Alpn() const {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &proto, &len);
  return {reinterpret_cast<const char*>(proto), len};
}

Status TlsEngine::Read(std::string& plain) {
  uint8_t buf[16384];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (n > 0) {
      plain.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl_.get(), n);
    if (e == SSL_ERROR_WANT_READ) return {};
    if (e == SSL_ERROR_ZERO_RETURN) return Fail("connection closed by the server");
    return Fail(fmt::format("TLS: {}", tlsErrorText()));
  }
}

void TlsEngine::Write(std::string_view data) {
  if (data.empty()) return;
  SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
}

void TlsEngine::Drain(std::string& out) {
  if (size_t pending = BIO_ctrl_pending(wbio_); pending > 0) {
    size_t old = out.size();
    out.resize(old + pending);
    BIO_read(wbio_, out.data() + old, static_cast<int>(pending));
  }
}

}  // namespace norvale::bridge
