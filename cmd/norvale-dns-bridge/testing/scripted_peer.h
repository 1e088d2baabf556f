#pragma once

// Scripted peers for the upstream code's tests. Each connection the code
// under test opens becomes a FakeStream whose far end is a real nghttp2
// server session: requests arrive as they would at an HTTP/2 server, and the
// test answers, resets, says goodbye, falls silent or sends garbage. Bytes
// move only in Settle(), so every step of a test is explicit.

#include <nghttp2/nghttp2.h>

#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/norvale-dns-bridge/loop_pass.h"
#include "cmd/norvale-dns-bridge/testing/manual_clock.h"
#include "cmd/norvale-dns-bridge/transport.h"

namespace norvale::bridge::testing {

// One HTTP/2 server connection, in memory.
class H2Server {
 public:
  struct Request {
    int32_t stream = 0;
    std::string path;
    std::string authority;
    bool answered = false;
  };

  H2Server();
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  void Receive(const std::string& bytes);
  std::string Output();

  void Respond(int32_t stream, int status, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {});
  void Reset(int32_t stream, uint32_t code);
  void GoAway(uint32_t code = NGHTTP2_NO_ERROR);

  std::vector<Request> requests;
  // Streams reset by the server as soon as they arrive, with this code.
  std::optional<uint32_t> resetEvery;
  // The client's streams it ended itself (CANCEL of a stream it gave up on).
  std::vector<int32_t> cancelled;
  int pings = 0;
  bool broken = false;  // the client sent something nghttp2 refused

 private:
  struct Callbacks;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Request> partial_;
  std::map<int32_t, std::string> bodies_;  // response bodies still being sent
};

class ScriptedPeers;

// The far end of one connection.
struct Peer {
  std::string alpn = "h2";
  bool holdConnect = false;  // the connection is not made until cleared
  bool silent = false;       // the path died: nothing arrives, nothing comes back
  bool up = false;
  bool closed = false;  // the client closed its end
  ByteStream::Events* events = nullptr;
  std::string toServer;
  std::string raw;  // bytes to send as they are, ahead of the server's
  H2Server server;
};

class ScriptedPeers {
 public:
  explicit ScriptedPeers(asio::io_context& io) : io_(io) {}

  StreamMaker Maker();
  // Runs the loop and moves bytes both ways until nothing more happens.
  void Settle();
  // Moves the clock forward in small steps, settling after each.
  void Run(ManualClock& clock, Clock::duration d,
           Clock::duration step = std::chrono::milliseconds(50));

  std::vector<std::unique_ptr<Peer>> peers;
  // Peers whose connection the client has not closed.
  size_t OpenCount() const;
  // Every peer made from now on starts with these settings.
  Peer defaults;

 private:
  asio::io_context& io_;
};

}  // namespace norvale::bridge::testing
