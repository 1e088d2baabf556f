#pragma once

// SHA-256 for the server's hot paths (rebuilding every event's hashes when
// a stored block is read back): libcrypto's, which uses the CPU's SHA
// instructions where it has them, several times the speed of the portable
// one the device side uses. The digests are the same bytes.

#include <array>
#include <cstdint>
#include <string_view>

namespace norvale::report {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view bytes);

// Loads the digest, and libcrypto under it, on the calling thread now. A
// long-lived pool whose threads take digests calls it before the pool
// starts: libcrypto cleans up at exit in the reverse order of loading, and
// a cleanup run before the pool's threads are joined loses what it keeps
// for each of them.
void Sha256Ready();

}  // namespace norvale::report
