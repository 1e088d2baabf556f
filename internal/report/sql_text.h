#pragma once

// Statement texts that differ only in how many rows they carry, built once:
// the statement caches of both engines key on the text, and building it
// anew for each upload costs the writer lane hundreds of formatted pieces.

#include <cstddef>
#include <string>
#include <string_view>

namespace norvale::report {

// `head` followed by `rows` parenthesised groups of `cols` placeholders
// numbered from $1 on: "head($1, $2), ($3, $4)". The text lives as long as
// the process; safe to call from any thread.
const std::string& rowsStatement(std::string_view head, size_t rows, size_t cols);

}  // namespace norvale::report
