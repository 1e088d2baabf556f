#pragma once

// The server's connections, apart from its acceptor: what every connection
// shares (options, handler, the bound on requests in flight) and one starter
// per kind of stream. The HTTP library's code for a stream is heavy to
// compile, so each kind is instantiated in source files of its own (TLS in
// two) that build side by side.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "internal/report/http_message.h"
#include "internal/report/http_server.h"

namespace norvale::report {

struct ConnectionShared {
  ServerOptions opts;
  HttpServer::Handler handler;
  boost::asio::thread_pool* workers = nullptr;
  std::atomic<size_t> connections{0};
  // TLS connections taken off the listen queue whose handshake has not
  // ended yet: the accepting thread takes no more while there are many, so
  // that beyond the server's rate the excess waits in the kernel's queue
  // instead of slowing every handshake under way.
  std::atomic<size_t> handshaking{0};

  // Starts the work now, queues it, or refuses it (false) when the queue is
  // full. Requests beyond the in-flight bound wait rather than being turned
  // away: a connection sends its next request only after its answer, so a
  // waiting request also holds back the connection it came on.
  bool admit(std::function<void()> start, size_t bytes);
  // A request is answered: its slot goes to the longest-waiting one.
  void finished();
  // Drops the waiting requests (and the connections they hold).
  void dropWaiting();
  // Waits until no request is in a handler, waiting, or being answered;
  // false when the deadline came first.
  bool waitAnswered(std::chrono::steady_clock::time_point deadline);
  // Answers handed from a worker to their connection and not yet on the
  // wire, and writes not yet completed (both for waitAnswered).
  std::atomic<size_t> answersPosted{0};
  std::atomic<size_t> writing{0};

 private:
  struct Waiting {
    std::function<void()> start;
    size_t bytes = 0;
  };
  std::mutex mu_;
  std::condition_variable idle_;
  size_t inFlight_ = 0;
  size_t queuedBytes_ = 0;
  std::deque<Waiting> waiting_;
};

// A short text/plain answer.
Response plainResponse(int status, std::string_view text);

void startPlainSession(boost::asio::ip::tcp::socket socket,
                       std::shared_ptr<ConnectionShared> shared, std::string peer);
void startTlsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                     std::shared_ptr<ConnectionShared> shared, std::string peer);

}  // namespace norvale::report
