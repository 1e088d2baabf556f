// Fuzzing entry: whatever decodes must encode, decode again to the same
// message, keep its bytes on a further pass, and squeeze into UDP limits;
// the input read as a name in presentation form must print and parse back.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "internal/dns/message.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "codec invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::dns;
  const std::span<const uint8_t> in(data, size);

  // The same bytes as a name in presentation form: whatever parses must
  // print and parse back to itself.
  if (size <= 1024) {
    auto name = Name::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (name) {
      if (name->Wire().size() > kMaxNameWire) die("parsed name longer than 255 bytes");
      auto again = Name::Parse(name->Text());
      if (!again || !(*again == *name)) die("printed name does not parse back");
    }
  }

  auto head = DecodeHeader(in);
  auto msg = Decode(in);
  if (!head) {
    if (msg) die("message decodes without a readable header");
    return 0;
  }
  if (!msg) return 0;
  if (!(msg->header == head->header)) die("header peek differs from the full decode");

  const std::string wire = Encode(*msg);
  if (wire.size() != EncodedSize(*msg)) die("EncodedSize disagrees with Encode");
  auto again = Decode(wire);
  if (!again) {
    std::fprintf(stderr, "%s\n", again.error().Text().c_str());
    die("re-encoded message does not decode");
  }
  if (!(*again == *msg)) die("re-encoded message decodes differently");
  if (Encode(*again) != wire) die("second encoding differs from the first");

  for (size_t limit : {size_t{512}, UdpLimit(*msg)}) {
    const std::string udp = EncodeForUdp(*msg, limit);
    if (udp.size() > limit) die("UDP answer exceeds its limit");
    auto small = Decode(udp);
    if (!small) die("UDP answer does not decode");
    if (udp.size() < wire.size() && small->answer.size() < msg->answer.size() &&
        !small->header.tc) {
      die("answer records dropped without TC");
    }
  }

  for (const Question& q : msg->question) {
    auto parsed = Name::Parse(q.name.Text());
    if (!parsed || !(*parsed == q.name)) die("presentation form does not parse back");
    if (!q.name.Lower().EqualFold(q.name)) die("lower-cased name is not equal ignoring case");
  }
  return 0;
}
