// A line-oriented driver of the codec for tests written in other languages.
// Each input line is a command and a hex-encoded message:
//   rt HEX          decode, then encode again; prints "ok HEX" or "err TEXT"
//   udp LIMIT HEX   decode, then encode to fit LIMIT bytes for UDP
//   text HEX        decode and print the question names' presentation form
#include <cstdio>
#include <iostream>
#include <string>

#include "internal/dns/message.h"

namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1])));
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

int main() {
  using namespace norvale::dns;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    size_t limit = 0;
    if (cmd == "udp") {
      const size_t sp2 = rest.find(' ');
      limit = std::stoul(rest.substr(0, sp2));
      rest = rest.substr(sp2 + 1);
    }
    auto msg = Decode(fromHex(rest));
    if (!msg) {
      std::cout << "err " << msg.error().Text() << "\n";
      continue;
    }
    if (cmd == "rt") {
      std::cout << "ok " << toHex(Encode(*msg)) << "\n";
    } else if (cmd == "udp") {
      std::cout << "ok " << toHex(EncodeForUdp(*msg, limit)) << "\n";
    } else if (cmd == "text") {
      std::cout << "ok";
      for (const Question& q : msg->question) std::cout << " " << q.name.Text();
      std::cout << "\n";
    } else {
      std::cout << "err unknown command\n";
    }
  }
  return 0;
}
