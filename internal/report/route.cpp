// Path segments and pattern matching of the server's route tables.

#include "internal/report/route.h"

namespace norvale::report {

std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

std::string_view PathParams::operator[](std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return v;
  return {};
}

void PathParams::set(std::string_view name, std::string_view value) {
  items_.emplace_back(name, value);
}

PathPattern::PathPattern(std::string_view pattern) {
  for (std::string_view s : pathSegments(pattern)) {
    Piece p{s};
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      p.param = true;
      p.text = s.substr(1, s.size() - 2);
      if (p.text.ends_with("...")) {
        p.tail = true;
        p.text.remove_suffix(3);
      }
    }
    pieces_.push_back(p);
  }
}

bool PathPattern::match(std::span<const std::string_view> segments, PathParams& out) const {
  size_t i = 0;
  for (const Piece& p : pieces_) {
    if (i >= segments.size()) return false;
    if (p.tail) {
      // The rest as sent, from its first segment to the end of its last.
      const char* begin = segments[i].data();
      const char* end = segments.back().data() + segments.back().size();
      out.set(p.text, std::string_view(begin, static_cast<size_t>(end - begin)));
      return true;
    }
    if (p.param) {
      out.set(p.text, segments[i]);
    } else if (p.text != segments[i]) {
      return false;
    }
    ++i;
  }
  return i == segments.size();
}

void addAllowed(std::string& allow, std::string_view method) {
  std::string_view rest = allow;
  while (!rest.empty()) {
    size_t comma = rest.find(", ");
    if (rest.substr(0, comma) == method) return;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
  if (!allow.empty()) allow += ", ";
  allow += method;
}

}  // namespace norvale::report
