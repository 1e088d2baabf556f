// Fuzzing entry for the ledger line reader: a line that decodes as an event
// must encode canonically, decode again to the same event, keep its bytes on
// a further pass and keep its hash; compacting any JSON value is idempotent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/compliance/canonical.h"
#include "internal/compliance/event.h"

namespace {

using namespace norvale::compliance;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ledger line invariant broken: %s\n", what);
  std::abort();
}

bool sameFields(const Event& a, const Event& b) {
  return a.DeviceUUID == b.DeviceUUID && a.Sequence == b.Sequence && a.Type == b.Type &&
         a.CreatedAt == b.CreatedAt && a.BootID == b.BootID && a.Process == b.Process &&
         a.PreviousHash == b.PreviousHash && a.EventHash == b.EventHash &&
         a.StateHash == b.StateHash && a.Signature == b.Signature;
}

void checkCompact(std::string_view in) {
  auto once = compactJSON(in);
  if (!once) return;
  auto twice = compactJSON(*once);
  if (!twice) die("compacted value does not read back");
  if (*twice != *once) die("compacting is not idempotent");
  // The scanner alone must end where the compacting reader ended.
  size_t start = in.find_first_not_of(" \t\r\n");
  auto end = scanValue(in, start, nullptr);
  if (!end) die("scanValue rejects what compactJSON accepts");
  if (in.find_first_not_of(" \t\r\n", *end) != std::string_view::npos) {
    die("scanValue stops before the end of a whole value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  checkCompact(line);

  auto first = decodeEvent(line);
  if (!first) return 0;
  auto encoded = encodeEvent(*first);
  if (!encoded) {
    std::fprintf(stderr, "%s\n", encoded.error().Text().c_str());
    die("decoded event does not encode");
  }
  auto second = decodeEvent(*encoded);
  if (!second) {
    std::fprintf(stderr, "%s\n", second.error().Text().c_str());
    die("canonical line does not decode");
  }
  if (!sameFields(*first, *second)) die("canonical line decodes to other members");
  auto again = encodeEvent(*second);
  if (!again) die("second decode does not encode");
  if (*again != *encoded) die("second encoding differs from the first");

  // A verifier hashes what it decoded: the stored line and its canonical
  // re-encoding must give the same event hash.
  auto h1 = hashOf(signableOf(*first));
  auto h2 = hashOf(signableOf(*second));
  if (!h1 || !h2) die("decoded event cannot be hashed");
  if (*h1 != *h2) die("event hash changes across a canonical re-encoding");
  return 0;
}
