#pragma once

// The one JSON encoder behind every hashed, signed, stored or uploaded byte
// of the ledger. Its output is fixed byte for byte:
//   - no white space outside texts;
//   - records write their members in the order the caller gives, maps are
//     written sorted by key bytes (std::map order);
//   - texts escape " and \, write \b \t \n \f \r, other controls as \u00xx
//     (lower-case hex), <, > and & as \u003c \u003e \u0026, U+2028/U+2029 as
//     \u2028/\u2029, and every byte that is not valid UTF-8 as \ufffd;
//   - a raw JSON value is compacted (white space outside texts dropped) and
//     <, >, &, U+2028 and U+2029 inside its texts escaped, nothing else changed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace norvale::compliance {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member key inside an object; the value follows with one of the calls below.
  void Key(std::string_view key);
  void String(std::string_view text);
  void Int(int64_t value);
  void Bool(bool value);
  void Null();
  // Embeds a raw JSON value; fails (writing nothing) when it is not valid JSON.
  Status Raw(std::string_view json);
  // A text-to-text map as an object, members sorted by key bytes.
  void StringMap(const std::map<std::string, std::string>& map);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  // Whether the next value in the current container needs a comma first.
  bool needComma_ = false;
};

// The escaped, quoted form of a text.
void appendQuoted(std::string& out, std::string_view text);

// Compacts a raw JSON value and escapes the HTML-sensitive characters and
// line/paragraph separators inside its texts. Fails on invalid JSON
// (including trailing data after the value).
Result<std::string> compactJSON(std::string_view json);

// Checks one JSON value beginning at in[i] and returns the index just after
// it; with `out`, also appends the value's compact form there.
Result<size_t> scanValue(std::string_view in, size_t i, std::string* out);

// The members of a JSON object in their order of appearance: each key
// decoded, each value as the raw text of the input. Fails on anything but one
// object (white space around it allowed).
struct RawMember {
  std::string key;
  std::string_view value;
};
Result<std::vector<RawMember>> objectMembers(std::string_view json);

}  // namespace norvale::compliance
