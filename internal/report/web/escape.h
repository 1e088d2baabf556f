// Escaping for the three places a page puts untrusted text: HTML text and
// quoted attributes, JSON inside a <script> element, and URL query values
// (decoding is internal/report/http_text.h's), and CSV cells.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvale::web {

// Text safe both between tags and inside a double- or single-quoted
// attribute: & < > " ' become character references, control characters other
// than tab and line feed are dropped, and bytes that are not valid UTF-8 become
// U+FFFD so the browser never decodes a different text than we escaped.
std::string Html(std::string_view s);
void AppendHtml(std::string& out, std::string_view s);

// A JSON string literal (with its quotes) that is safe inside an inline
// <script type="application/json"> element: besides JSON's own escapes, < > &
// and the two JavaScript line separators are written as \uXXXX so the text can
// never close the element or open a comment.
std::string JsonString(std::string_view s);

// One cell of a CSV file (RFC 4180): quoted when it holds a comma, quote,
// CR or LF, quotes doubled. A cell starting with = + - @ (or a tab or CR)
// gets a leading apostrophe first, so that a spreadsheet shows it as text
// instead of running it as a formula.
void AppendCsvCell(std::string& out, std::string_view s);

// A count for people: 10000 as "10,000".
std::string Grouped(int64_t n);

// Percent-encoding of one query value or path segment: everything except
// A-Z a-z 0-9 - . _ ~ is written %XX.
std::string UrlComponent(std::string_view s);

}  // namespace norvale::web
