// The pages' style sheet and script, compiled into the program so the server
// needs no files beside it and works offline.
#pragma once

#include <string_view>

namespace norvale::web {

struct Asset {
  std::string_view path;          // "/static/app.css"
  std::string_view content_type;  // with charset
  std::string_view body;
  std::string_view etag;  // quoted, derived from the body
};

// The asset served at `path`, or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace norvale::web
