#pragma once

// The bridge's liveness probe: a TCP connection that is accepted is not
// enough (the kernel accepts on a listening socket whatever the program
// does), so the probe also asks one DNS question the bridge answers itself.

#include <chrono>

namespace norvale::enforce {

// Whether a TCP connection to host:port (a numeric IPv4 address) is accepted
// within `limit`. The connection is closed at once.
bool tcpAccepts(const char* host, int port, std::chrono::milliseconds limit);

// Whether the DNS server at host:port accepts a TCP connection within
// `connectLimit` and then answers, within `answerLimit`, a message without a
// question (which a resolver rejects itself, FORMERR, without asking
// upstream). Any response with the message's id counts as an answer.
bool dnsAnswers(const char* host, int port, std::chrono::milliseconds connectLimit,
                std::chrono::milliseconds answerLimit);

}  // namespace norvale::enforce
