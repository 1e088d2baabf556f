#pragma once

// The body of one DoH answer as it arrives: gzip undone on the way when the
// server used it, and nothing kept past the size limit (counted after
// decoding, so a small compressed body cannot grow without bound).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/norvale-dns-bridge/doh_types.h"
#include "internal/base/error.h"

struct z_stream_s;

namespace norvale::bridge {

class AnswerBody {
 public:
  AnswerBody();
  ~AnswerBody();
  AnswerBody(const AnswerBody&) = delete;
  AnswerBody& operator=(const AnswerBody&) = delete;

  // Starts a body sent with this content-encoding ("" for none).
  Status Start(std::string_view encoding, size_t limit = kMaxDoHBody);
  // Adds bytes as they came from the server.
  Status Append(std::string_view data);
  // The limit is reached: what follows would not be kept.
  bool Full() const { return body_.size() >= limit_; }
  const std::string& Text() const { return body_; }
  // Forgets the body; keeps a normal answer's worth of buffer.
  void Clear();

 private:
  struct InflateEnd {
    void operator()(z_stream_s* z) const;
  };
  std::string body_;
  size_t limit_ = kMaxDoHBody;
  std::unique_ptr<z_stream_s, InflateEnd> z_;
};

}  // namespace norvale::bridge
