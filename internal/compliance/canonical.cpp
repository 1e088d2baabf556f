#include "internal/compliance/canonical.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace norvale::compliance {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t skipSpace(std::string_view in, size_t i) {
  while (i < in.size() && isSpace(in[i])) ++i;
  return i;
}

Error syntaxError(std::string_view what, size_t at) {
  return Error(fmt::format("invalid JSON: {} at offset {}", what, at));
}

// Copies the text starting at the quote in[i] to out (when given), escaping
// <, >, &, U+2028 and U+2029; returns the index after the closing quote.
Result<size_t> scanString(std::string_view in, size_t i, std::string* out) {
  size_t start = i;
  if (out) out->push_back('"');
  ++i;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '"') {
      if (out) out->push_back('"');
      return i + 1;
    }
    if (c < 0x20) return Fail(syntaxError("control character in string", i));
    if (c == '\\') {
      if (i + 1 >= in.size()) break;
      char e = in[i + 1];
      size_t len = 2;
      if (e == 'u') {
        if (i + 6 > in.size()) break;
        for (size_t k = 2; k < 6; ++k) {
          if (!isHex(in[i + k])) return Fail(syntaxError("bad \\u escape", i));
        }
        len = 6;
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return Fail(syntaxError("bad escape", i));
      }
      if (out) out->append(in.substr(i, len));
      i += len;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      if (out) appendU00(*out, c);
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(in[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
      if (out) *out += static_cast<unsigned char>(in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    if (out) out->push_back(static_cast<char>(c));
    ++i;
  }
  return Fail(syntaxError("unterminated string", start));
}

Result<size_t> scanNumber(std::string_view in, size_t i, std::string* out) {
  size_t start = i;
  if (i < in.size() && in[i] == '-') ++i;
  if (i >= in.size() || !isDigit(in[i])) return Fail(syntaxError("bad number", start));
  if (in[i] == '0') {
    ++i;
  } else {
    while (i < in.size() && isDigit(in[i])) ++i;
  }
  if (i < in.size() && in[i] == '.') {
    ++i;
    if (i >= in.size() || !isDigit(in[i])) return Fail(syntaxError("bad number", start));
    while (i < in.size() && isDigit(in[i])) ++i;
  }
  if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
    ++i;
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) ++i;
    if (i >= in.size() || !isDigit(in[i])) return Fail(syntaxError("bad number", start));
    while (i < in.size() && isDigit(in[i])) ++i;
  }
  if (out) out->append(in.substr(start, i - start));
  return i;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '<':
        case '>':
        case '&':
          appendU00(out, c);
          break;
        default:
          if (c < 0x20) {
            appendU00(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r.value == 0x2028) {
      out += "\\u2028";
    } else if (r.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

// Scans one JSON value starting at in[i] (no leading white space), copying its
// compact form to out when given; returns the index after the value. Nesting
// is tracked on an explicit stack so that deep input cannot exhaust the
// thread's stack.
Result<size_t> scanValue(std::string_view in, size_t i, std::string* out) {
  enum class State { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };
  std::vector<char> stack;
  State state = State::Value;
  for (;;) {
    i = skipSpace(in, i);
    if (i >= in.size()) return Fail(syntaxError("unexpected end", i));
    char c = in[i];
    bool valueDone = false;
    switch (state) {
      case State::ValueOrClose:
        if (c == ']') {
          stack.pop_back();
          if (out) out->push_back(']');
          ++i;
          valueDone = true;
          break;
        }
        [[fallthrough]];
      case State::Value:
        if (c == '{') {
          stack.push_back('{');
          if (out) out->push_back('{');
          ++i;
          state = State::KeyOrClose;
        } else if (c == '[') {
          stack.push_back('[');
          if (out) out->push_back('[');
          ++i;
          state = State::ValueOrClose;
        } else if (c == '"') {
          auto end = scanString(in, i, out);
          if (!end) return Fail(end.error());
          i = *end;
          valueDone = true;
        } else if (c == '-' || isDigit(c)) {
          auto end = scanNumber(in, i, out);
          if (!end) return Fail(end.error());
          i = *end;
          valueDone = true;
        } else {
          std::string_view word;
          for (std::string_view lit : {"true", "false", "null"}) {
            if (in.substr(i, lit.size()) == lit) word = lit;
          }
          if (word.empty()) return Fail(syntaxError("unexpected character", i));
          if (out) out->append(word);
          i += word.size();
          valueDone = true;
        }
        break;
      case State::KeyOrClose:
        if (c == '}') {
          stack.pop_back();
          if (out) out->push_back('}');
          ++i;
          valueDone = true;
          break;
        }
        [[fallthrough]];
      case State::Key: {
        if (c != '"') return Fail(syntaxError("expected member name", i));
        auto end = scanString(in, i, out);
        if (!end) return Fail(end.error());
        i = *end;
        state = State::Colon;
        break;
      }
      case State::Colon:
        if (c != ':') return Fail(syntaxError("expected colon", i));
        if (out) out->push_back(':');
        ++i;
        state = State::Value;
        break;
      case State::CommaOrClose:
        if (c == ',') {
          if (out) out->push_back(',');
          ++i;
          state = stack.back() == '{' ? State::Key : State::Value;
        } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
          stack.pop_back();
          if (out) out->push_back(c);
          ++i;
          valueDone = true;
        } else {
          return Fail(syntaxError("expected comma or end of container", i));
        }
        break;
    }
    if (valueDone) {
      if (stack.empty()) return i;
      state = State::CommaOrClose;
    }
  }
}

Result<std::string> compactJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  auto end = scanValue(json, skipSpace(json, 0), &out);
  if (!end) return Fail(end.error());
  if (skipSpace(json, *end) != json.size()) return Fail(syntaxError("data after value", *end));
  return out;
}

Result<std::vector<RawMember>> objectMembers(std::string_view json) {
  std::vector<RawMember> members;
  members.reserve(12);  // an event's members: one allocation, not five
  size_t i = skipSpace(json, 0);
  if (i >= json.size() || json[i] != '{') return Fail(syntaxError("expected object", i));
  i = skipSpace(json, i + 1);
  if (i < json.size() && json[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= json.size() || json[i] != '"') return Fail(syntaxError("expected member name", i));
      auto keyEnd = scanString(json, i, nullptr);
      if (!keyEnd) return Fail(keyEnd.error());
      std::string_view rawKey = json.substr(i, *keyEnd - i);
      std::string key;
      if (rawKey.find('\\') == std::string_view::npos) {
        key.assign(rawKey.substr(1, rawKey.size() - 2));
      } else {
        auto decoded = nlohmann::json::parse(rawKey, nullptr, false);
        if (!decoded.is_string()) return Fail(syntaxError("bad member name", i));
        key = decoded.get<std::string>();
      }
      i = skipSpace(json, *keyEnd);
      if (i >= json.size() || json[i] != ':') return Fail(syntaxError("expected colon", i));
      i = skipSpace(json, i + 1);
      auto valueEnd = scanValue(json, i, nullptr);
      if (!valueEnd) return Fail(valueEnd.error());
      members.push_back({std::move(key), json.substr(i, *valueEnd - i)});
      i = skipSpace(json, *valueEnd);
      if (i < json.size() && json[i] == ',') {
        i = skipSpace(json, i + 1);
        continue;
      }
      if (i < json.size() && json[i] == '}') {
        ++i;
        break;
      }
      return Fail(syntaxError("expected comma or end of object", i));
    }
  }
  if (skipSpace(json, i) != json.size()) return Fail(syntaxError("data after value", i));
  return members;
}

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

void JsonWriter::BeginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  needComma_ = true;
}

void JsonWriter::BeginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  separate();
  appendQuoted(out_, key);
  out_.push_back(':');
  needComma_ = false;
}

void JsonWriter::String(std::string_view text) {
  separate();
  appendQuoted(out_, text);
  needComma_ = true;
}

void JsonWriter::Int(int64_t value) {
  separate();
  out_ += fmt::format("{}", value);
  needComma_ = true;
}

void JsonWriter::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
}

void JsonWriter::Null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

Status JsonWriter::Raw(std::string_view json) {
  auto compact = compactJSON(json);
  if (!compact) return Fail(compact.error());
  separate();
  out_ += *compact;
  needComma_ = true;
  return {};
}

void JsonWriter::StringMap(const std::map<std::string, std::string>& map) {
  BeginObject();
  for (const auto& [k, v] : map) {
    Key(k);
    String(v);
  }
  EndObject();
}

}  // namespace norvale::compliance
