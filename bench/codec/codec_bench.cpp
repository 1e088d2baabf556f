// Costs of the DNS codec on the bridge's hot path: decoding client queries
// and DoH answers, encoding them again, and building the DoH GET request.
//   build/bench/codec/codec_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "internal/base/words.h"
#include "internal/dns/message.h"

namespace {

using namespace norvale::dns;
using norvale::AppendBase64URL;

std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A query as stub resolvers send it: one question, an OPT record with a
// cookie option.
std::string typicalQuery() {
  Message q;
  q.header.id = 0x3A5C;
  q.header.rd = true;
  q.question.push_back({Name::Parse("www.example-shop.com.").value(), type::kA, kClassIN});
  Edns e;
  e.udpSize = 1232;
  e.options = u16(10) + u16(8) + "cookie!!";
  q.SetEdns(e);
  return Encode(q);
}

// An answer as DoH servers send it, with compressed names: a CNAME chain to
// a CDN name with four addresses and an OPT record.
std::string typicalAnswer() {
  const std::string q =
      "\x03www\x0c"
      "example-shop\x03"
      "com";
  std::string w;
  w += u16(0x3A5C) + u16(0x8180) + u16(1) + u16(6) + u16(0) + u16(1);
  w += q + std::string(1, '\0') + u16(1) + u16(1);
  auto rr = [&](const std::string& owner, uint16_t t, const std::string& rdata) {
    w += owner + u16(t) + u16(1) + u16(0) + u16(300) + u16(static_cast<uint16_t>(rdata.size())) +
         rdata;
  };
  const std::string ptrQ = "\xC0\x0C";
  // CNAME www.example-shop.com -> shop.cdn.example.net (target at its own offset)
  const size_t cnameTarget = w.size() + 12;
  rr(ptrQ, type::kCNAME,
     "\x04shop\x03"
     "cdn\x07"
     "example\x03net" +
         std::string(1, '\0'));
  const std::string ptrT = {static_cast<char>(0xC0 | (cnameTarget >> 8)),
                            static_cast<char>(cnameTarget & 0xFF)};
  rr(ptrT, type::kCNAME,
     "\x04"
     "edge" +
         ptrT);
  const size_t edge = w.size() - 2 - 5;  // "edge" label just written
  const std::string ptrE = {static_cast<char>(0xC0 | (edge >> 8)), static_cast<char>(edge & 0xFF)};
  for (int i = 1; i <= 4; ++i)
    rr(ptrE, type::kA, std::string{93, static_cast<char>(184), 0, static_cast<char>(i)});
  w += std::string(1, '\0') + u16(type::kOPT) + u16(1232) + u16(0) + u16(0) + u16(0);
  return w;
}

const std::string& queryWire() {
  static const std::string w = typicalQuery();
  return w;
}
const std::string& answerWire() {
  static const std::string w = typicalAnswer();
  return w;
}
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_DecodeQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto m = Decode(bytes(queryWire()));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * queryWire().size()));
}
BENCHMARK(BM_DecodeQuery);

void BM_DecodeAnswer(benchmark::State& state) {
  if (auto m = Decode(bytes(answerWire())); !m) state.SkipWithError(m.error().Text().c_str());
  for (auto _ : state) {
    auto m = Decode(bytes(answerWire()));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answerWire().size()));
}
BENCHMARK(BM_DecodeAnswer);

// Decoding into a message whose vectors already have room.
void BM_DecodeAnswerReused(benchmark::State& state) {
  Message m;
  for (auto _ : state) {
    auto st = DecodeInto(bytes(answerWire()), m);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_DecodeAnswerReused);

void BM_EncodeQuery(benchmark::State& state) {
  const Message q = Decode(queryWire()).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendEncoded(q, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeQuery);

void BM_EncodeAnswer(benchmark::State& state) {
  const Message a = Decode(answerWire()).value();
  for (auto _ : state) {
    std::string out = Encode(a);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeAnswer);

// The UDP reply with the size check (the answer fits, as almost all do).
void BM_EncodeAnswerForUdp(benchmark::State& state) {
  const Message a = Decode(answerWire()).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendEncodedForUdp(a, kMinUdpSize, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeAnswerForUdp);

// An answer that does not fit 512 bytes and must be cut.
void BM_TruncateForUdp(benchmark::State& state) {
  Message a = Decode(answerWire()).value();
  for (int i = 0; i < 40; ++i) a.answer.push_back(a.answer.back());
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendEncodedForUdp(a, kMinUdpSize, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TruncateForUdp);

// The DoH request path for one client datagram: decode the query, encode it
// again and append it as base64url to the endpoint URL.
void BM_DoHRequestPath(benchmark::State& state) {
  const std::string endpoint = "https://doh.example.net/dns-query?dns=";
  std::string url;
  std::string wire;
  for (auto _ : state) {
    auto q = Decode(bytes(queryWire()));
    wire.clear();
    AppendEncoded(*q, wire);
    url.assign(endpoint);
    AppendBase64URL(url, wire);
    benchmark::DoNotOptimize(url.data());
  }
}
BENCHMARK(BM_DoHRequestPath);

void BM_Base64URL(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendBase64URL(out, queryWire());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Base64URL);

void BM_NameUnderDomain(benchmark::State& state) {
  const Name n = Name::Parse("Login.Captive.Example.com.").value();
  for (auto _ : state) {
    bool under = n.IsUnderFold("captive.example.com");
    benchmark::DoNotOptimize(under);
  }
}
BENCHMARK(BM_NameUnderDomain);

}  // namespace

BENCHMARK_MAIN();
