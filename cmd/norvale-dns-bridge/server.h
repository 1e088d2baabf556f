#pragma once

// The bridge's two DNS servers on one address. Both screen each message the
// same way (responses dropped, unsupported opcodes NOTIMP, odd section
// counts and undecodable messages FORMERR) and hand every other query to
// one handler together with the reply channel of its transport.

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/norvale-dns-bridge/bridge.h"
#include "internal/base/error.h"
#include "internal/dns/message.h"

namespace norvale::bridge {

inline constexpr size_t kUdpReadSize = 512;
// Most datagrams read in one pass of the loop before other work gets a turn.
inline constexpr size_t kUdpReadBatch = 64;
inline constexpr std::chrono::seconds kTcpFirstQueryWait{2};
inline constexpr std::chrono::seconds kTcpNextQueryWait{8};
inline constexpr int kTcpQueriesPerConnection = 128;

using Handler = std::function<void(ReplyWriter w, dns::Message req)>;

// What the screening decided for one message.
enum class Screen { kDrop, kNotImp, kFormErr, kServe };
// Screens `wire`; for kServe, `req` holds the decoded query.
Screen screenQuery(std::span<const uint8_t> wire, dns::Message& req);
// The header-only NOTIMP or FORMERR answer to the message in `wire`.
std::string rejectAnswer(std::span<const uint8_t> wire, Screen verdict);

// The address to bind for a host:port text (numeric host; numeric or named
// port, empty meaning any free port).
Result<asio::ip::address> listenHost(const std::string& addr, uint16_t& port);

// Most answers a loop pass sends itself; more go to the sending thread.
inline constexpr size_t kInlineAnswers = 1;
// Receive buffer asked for on the UDP socket, so that a burst of queries
// does not overflow it while the loop works (the system may grant less).
inline constexpr int kUdpReceiveBuffer = 1 << 20;

// Sends the UDP answers. Answers made during one pass of the loop leave
// together when the pass is done: a lone answer (the usual case under light
// load) is sent at once by the loop itself; a batch, as when many DoH
// replies arrive in one read, is handed to a sending thread in one go, so
// that its system calls overlap with the loop's work on the next queries.
// Write errors are not examined (UDP answers are best effort).
class AnswerSender {
 public:
  explicit AnswerSender(asio::io_context& io) : io_(io) {}
  ~AnswerSender();
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;

  void Attach(int fd) { fd_ = fd; }
  // Loop thread.
  void Send(const asio::ip::udp::endpoint& to, std::string bytes);
  // Loop thread: sends what is queued and waits until every answer handed
  // to the thread has been sent. After it the socket may be closed.
  void Drain();

 private:
  struct Item {
    asio::ip::udp::endpoint to;
    std::string bytes;
  };
  void flush();
  void run();
  void sendOne(const Item& item) const;

  asio::io_context& io_;
  int fd_ = -1;
  std::vector<Item> pending_;  // loop thread only
  bool flushPosted_ = false;   // loop thread only
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<Item> handed_;  // guarded by mu_
  bool busy_ = false;         // guarded by mu_: the thread is sending a batch
  bool stop_ = false;         // guarded by mu_
  std::thread thread_;        // started with the first batch
};

class UdpServer {
 public:
  UdpServer(asio::io_context& io, std::string addr, Handler handler);
  ~UdpServer() { *alive_ = false; }
  // Binds and starts serving. On failure nothing is served.
  Status Start();
  // Stops reading; `done` runs once every query already read is answered.
  void Shutdown(std::function<void()> done);
  // Set when a socket error ends the server.
  std::function<void(Error)> OnError;

 private:
  void receive();
  void handle(size_t n, const asio::ip::udp::endpoint& from);
  void answered();

  asio::io_context& io_;
  std::string addr_;
  Handler handler_;
  asio::ip::udp::socket socket_;
  AnswerSender sender_;
  asio::ip::udp::endpoint from_;
  std::array<uint8_t, kUdpReadSize> buf_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  size_t inFlight_ = 0;
  bool stopping_ = false;
  std::function<void()> onStopped_;
};

class TcpServer {
 public:
  TcpServer(asio::io_context& io, std::string addr, Handler handler);
  Status Start();
  // Stops accepting, closes idle connections; `done` runs once the
  // connections busy with a query have answered it and closed.
  void Shutdown(std::function<void()> done);
  std::function<void(Error)> OnError;

  class Conn;

 private:
  friend class Conn;
  void accept();
  void connClosed(Conn* c);

  asio::io_context& io_;
  std::string addr_;
  Handler handler_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool stopping_ = false;
  std::function<void()> onStopped_;
};

}  // namespace norvale::bridge
