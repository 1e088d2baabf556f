// Cutting, packing and unpacking of a chain's stored blocks.

#include "internal/report/chain_block.h"

#include <sodium.h>

#include <cstring>

#include "internal/report/chain_codec.h"

namespace norvale::report::blocks {

namespace {

std::string joinLines(std::span<const std::string_view> lines) {
  size_t n = 0;
  for (auto l : lines) n += l.size() + 1;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool getVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

}  // namespace

bool startsNewBlock(const OpenBlock& open, UnixTime created) {
  if (open.count == 0) return false;
  return open.count >= kBlockEvents || created - open.firstCreated >= kBlockSeconds;
}

PackedBlock packBlock(std::span<const std::string_view> lines, const Encoder& encode,
                      const Decoder& decode, const Encoder& recode) {
  auto exact = [&](std::string_view block) {
    size_t at = 0;
    bool same = true;
    auto ok = decode(block, [&](std::string_view line) {
      same = at < lines.size() && lines[at] == line;
      ++at;
      return same;
    });
    return ok && same && at == lines.size();
  };
  PackedBlock out;
  auto encoded = encode(lines);
  bool good = encoded && exact(*encoded);
  if (!good && recode) {
    out.recoded = true;
    encoded = recode(lines);
    good = encoded && exact(*encoded);
  }
  if (good) {
    out.body = std::move(*encoded);
    out.digest = bodyDigest(out.body);
    return out;
  }
  out.form = BlockForm::Lines;
  out.fellBack = true;
  out.body = joinLines(lines);
  out.digest = bodyDigest(out.body);
  return out;
}

PackedBlock packBlock(std::span<const std::string_view> lines) {
  return packBlock(lines, chain_codec::EncodeBlockUnchecked, chain_codec::DecodeBlockEach,
                   [](std::span<const std::string_view> l) { return chain_codec::EncodeBlock(l); });
}

int64_t bodyDigest(std::string_view body) {
  unsigned char h[crypto_generichash_BYTES_MIN];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                     nullptr, 0);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | h[i];
  int64_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

Status unpackBlock(BlockForm form, std::string_view body, int64_t digest, int64_t count,
                   const std::function<bool(std::string_view)>& each) {
  if (bodyDigest(body) != digest)
    return Fail(ErrorKind::Damaged, "stored chain damaged: a block's bytes changed on disk");
  int64_t seen = 0;
  bool stopped = false;
  auto counted = [&](std::string_view line) {
    if (++seen > count) return false;
    stopped = !each(line);
    return !stopped;
  };
  if (form == BlockForm::Lines) {
    for (size_t at = 0; at <= body.size();) {
      size_t end = body.find('\n', at);
      if (end == std::string_view::npos) end = body.size();
      if (!counted(body.substr(at, end - at))) break;
      at = end + 1;
    }
  } else if (form == BlockForm::Codec) {
    if (auto ok = chain_codec::DecodeBlockEach(body, counted); !ok)
      return Fail(ok.error().Wrap(ErrorKind::Damaged, "stored chain damaged"));
  } else {
    return Fail(ErrorKind::Damaged, "stored chain damaged: unknown block form");
  }
  if (!stopped && seen != count)
    return Fail(ErrorKind::Damaged,
                fmt::format("stored chain damaged: a block of {} events holds {}", count, seen));
  return {};
}

std::string encodeReceived(std::span<const UnixTime> times) {
  std::string out;
  UnixTime before = 0;
  for (size_t i = 0; i < times.size();) {
    size_t j = i;
    while (j < times.size() && times[j] == times[i]) ++j;
    putVarint(out, j - i);
    putVarint(out, zigzag(times[i] - before));
    before = times[i];
    i = j;
  }
  return out;
}

Result<std::vector<UnixTime>> decodeReceived(std::string_view runs, size_t count) {
  std::vector<UnixTime> out;
  out.reserve(count);
  UnixTime at = 0;
  while (!runs.empty()) {
    uint64_t n = 0, delta = 0;
    if (!getVarint(runs, n) || !getVarint(runs, delta) || n == 0 || n > count - out.size())
      return Fail(ErrorKind::Damaged, "stored chain damaged: bad receipt times");
    at += unzigzag(delta);
    out.insert(out.end(), n, at);
  }
  if (out.size() != count)
    return Fail(ErrorKind::Damaged, "stored chain damaged: receipt times do not match the block");
  return out;
}

}  // namespace norvale::report::blocks
