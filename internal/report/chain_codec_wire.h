#pragma once

// The primitive fields of a compact chain block: unsigned and zigzag varints
// and length-prefixed texts, written to a string and read back with every
// length checked against what is left, so that a damaged block ends in an
// error rather than a read past its end.

#include <cstdint>
#include <string>
#include <string_view>

namespace norvale::report::chain_codec::wire {

inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Small negative and positive numbers alike in one or two bytes.
inline uint64_t Zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t Unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

inline void PutText(std::string& out, std::string_view text) {
  PutVarint(out, text.size());
  out.append(text);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // False on a truncated varint or one longer than 64 bits.
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= in_.size()) return false;
      auto byte = static_cast<unsigned char>(in_[at_++]);
      if (shift == 63 && byte > 1) return false;
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  }

  bool Bytes(uint64_t n, std::string_view& out) {
    if (n > in_.size() - at_) return false;
    out = in_.substr(at_, n);
    at_ += n;
    return true;
  }

  bool Text(std::string_view& out) {
    uint64_t n = 0;
    return Varint(n) && Bytes(n, out);
  }

  bool Byte(unsigned char& out) {
    if (at_ >= in_.size()) return false;
    out = static_cast<unsigned char>(in_[at_++]);
    return true;
  }

  size_t Left() const { return in_.size() - at_; }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

}  // namespace norvale::report::chain_codec::wire
