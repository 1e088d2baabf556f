#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvale {

// Double-quoted form of s: backslash escapes for the quote, the backslash and
// every non-printable character (\n, \t, ... or \xNN / \uNNNN), printable
// UTF-8 kept as it is, and each invalid UTF-8 byte shown as \xNN.
std::string Quote(std::string_view s);

// Number of code points in s (an invalid byte counts as one).
size_t CodePoints(std::string_view s);

// s padded with blanks on the right (left when align_right) to `width`
// code points; longer texts are left as they are.
std::string Pad(std::string_view s, size_t width, bool align_right = false);

// s without leading and trailing white space, Unicode spaces included
// (blank, \t \n \v \f \r, U+0085, U+00A0 and the space separators).
std::string_view TrimSpace(std::string_view s);

// A base-10 signed 64-bit integer: optional "+" or "-", then digits only.
std::optional<int64_t> ParseInt64(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns the code point and its
// length, or nullopt (length 1) when the byte does not start a valid one.
struct Rune {
  char32_t value;
  size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t i);

// Whether s is well-formed UTF-8 throughout (no overlong forms, surrogates
// or code points past U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace norvale
