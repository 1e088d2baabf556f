// DoH answer bodies: gzip and the size limit.

#include "cmd/norvale-dns-bridge/body.h"

#include <zlib.h>

#include <fmt/format.h>
#include <algorithm>

namespace norvale::bridge {

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void AnswerBody::InflateEnd::operator()(z_stream_s* z) const {
  inflateEnd(z);
  delete z;
}

AnswerBody::AnswerBody() = default;
AnswerBody::~AnswerBody() = default;

void AnswerBody::Clear() {
  z_.reset();
  if (body_.capacity() > 4096) std::string().swap(body_);
  body_.clear();
}

Status AnswerBody::Start(std::string_view encoding, size_t limit) {
  Clear();
  limit_ = limit;
  if (!ieq(encoding, "gzip") && !ieq(encoding, "x-gzip")) return {};
  z_.reset(new z_stream{});
  if (inflateInit2(z_.get(), 16 + MAX_WBITS) != Z_OK) {
    delete z_.release();  // never initialised: nothing for inflateEnd
    return Fail("gzip: cannot start decoding");
  }
  return {};
}

Status AnswerBody::Append(std::string_view data) {
  size_t room = limit_ - std::min(limit_, body_.size());
  if (!z_) {
    body_.append(data.data(), std::min(data.size(), room));
    return {};
  }
  // Undo gzip as the bytes come; the limit counts decoded bytes.
  z_stream* z = z_.get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  while (z->avail_in > 0 && room > 0) {
    size_t old = body_.size();
    size_t chunk = std::min<size_t>(room, 16384);
    body_.resize(old + chunk);
    z->next_out = reinterpret_cast<Bytef*>(body_.data() + old);
    z->avail_out = static_cast<uInt>(chunk);
    int zr = inflate(z, Z_NO_FLUSH);
    body_.resize(old + chunk - z->avail_out);
    room = limit_ - body_.size();
    if (zr == Z_STREAM_END || zr == Z_BUF_ERROR) break;
    if (zr != Z_OK) return Fail(fmt::format("gzip: {}", z->msg ? z->msg : "bad data"));
  }
  return {};
}

}  // namespace norvale::bridge
