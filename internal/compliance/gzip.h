#pragma once

// The sealed segments' compression: gzip members written and read through
// zlib, which stays behind this header.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace norvale::compliance {

// Receives a file's bytes in order, a chunk at a time; an error stops the read.
using ChunkSink = std::function<Status(std::string_view)>;

// The gzip encoding of the whole file at path.
Result<std::string> gzipFile(const std::string& path);
// Hands the decompressed bytes of the gzip file at path to sink. A file that
// ends before its end marker, or does not decode, is an error.
Status gunzipFile(const std::string& path, const ChunkSink& sink);
// Hands the bytes of the file at path to sink as they are.
Status readFileChunks(const std::string& path, const ChunkSink& sink);

}  // namespace norvale::compliance
