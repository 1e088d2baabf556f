#pragma once

// DNS name compression for UDP answers that do not fit uncompressed. The
// codec encodes without compression (answers from the DoH server arrive
// decoded, with their names spelled out); an answer too large for the
// client's UDP size is first tried compressed, and only cut (with TC) when
// even that does not fit.

#include <string>

#include "internal/dns/message.h"

namespace norvale::bridge {

// `answer` encoded with compression pointers for the question's name, every
// record's owner name, and the names inside NS, CNAME, PTR and MX records
// (types whose names may be compressed on the wire). Pointers only go to
// byte-identical earlier names, so letter case is kept as it is.
std::string EncodeCompressed(const dns::Message& answer);

// Appends the UDP reply for `answer`: whole when it fits `limit`, else
// compressed when that fits, else cut to fit with TC set as the codec does.
void AppendUdpAnswer(const dns::Message& answer, size_t limit, std::string& out);

}  // namespace norvale::bridge
