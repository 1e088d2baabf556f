#include "internal/dns/message.h"

namespace norvale::dns {

Result<Name> Name::FromWire(std::string_view) { return Fail("dns: not implemented yet"); }
Result<Name> Name::Parse(std::string_view) { return Fail("dns: not implemented yet"); }
std::string Name::Text() const { return "."; }
void Name::AppendText(std::string& out) const { out += '.'; }
size_t Name::LabelCount() const { return 0; }
bool Name::EqualFold(const Name& other) const { return wire_ == other.wire_; }
Name Name::Lower() const { return *this; }
bool Name::IsUnderFold(std::string_view) const { return false; }

const RR* Message::Opt() const { return nullptr; }
RR* Message::Opt() { return nullptr; }
std::optional<Edns> Message::GetEdns() const { return std::nullopt; }
void Message::SetEdns(const Edns&) {}
void Message::ClearEdns() {}
uint16_t Message::ExtendedRcode() const { return header.rcode; }

Result<WireHeader> DecodeHeader(std::span<const uint8_t>) { return Fail("dns: not implemented yet"); }
Result<WireHeader> DecodeHeader(std::string_view) { return Fail("dns: not implemented yet"); }
Result<Message> Decode(std::span<const uint8_t>) { return Fail("dns: not implemented yet"); }
Result<Message> Decode(std::string_view) { return Fail("dns: not implemented yet"); }
Status DecodeInto(std::span<const uint8_t>, Message&) { return Fail("dns: not implemented yet"); }
std::string Encode(const Message&) { return {}; }
void AppendEncoded(const Message&, std::string&) {}
size_t EncodedSize(const Message&) { return 0; }
size_t UdpLimit(const Message&) { return kMinUdpSize; }
void AppendEncodedForUdp(const Message&, size_t, std::string&) {}
std::string EncodeForUdp(const Message&, size_t) { return {}; }
Message ReplyTo(const Message& query) {
  Message m;
  m.header.id = query.header.id;
  return m;
}
void AppendBase64URL(std::string&, std::span<const uint8_t>) {}
void AppendBase64URL(std::string&, std::string_view) {}

}  // namespace norvale::dns
