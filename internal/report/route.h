#pragma once

// The server's routing: a table of {method, pattern, handler} that the API and
// the pages each fill, and the one way a request path is cut into segments.
// Patterns are written as paths with named segments:
//   "/api/admin/devices/{id}/events"   {id} takes exactly one segment
//   "/api/admin/devices/{id}/{rest...}" a last {name...} takes one or more
// Nothing is decoded while matching: a segment keeps its percent-escapes (so
// "%2F" never becomes a separator and "%61dmin" is not "admin") and "." and
// ".." are plain segments, never resolved, so no path climbs out of a prefix.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvale::report {

// The segments of a path: runs of '/' count as one and a trailing '/' adds
// nothing, so "//api//x/" and "/api/x" route alike (a device whose API base
// ends in '/' asks for "//api/...").
std::vector<std::string_view> pathSegments(std::string_view path);
// The path with every run of '/' written as one.
std::string cleanPath(std::string_view path);

// The named segments a pattern captured, as sent (still percent-encoded).
class PathParams {
 public:
  // Empty when the pattern has no segment of that name.
  std::string_view operator[](std::string_view name) const;
  void set(std::string_view name, std::string_view value);

 private:
  std::vector<std::pair<std::string_view, std::string_view>> items_;
};

class PathPattern {
 public:
  // The pattern's text must outlive it (patterns are string literals).
  explicit PathPattern(std::string_view pattern);
  bool match(std::span<const std::string_view> segments, PathParams& out) const;

 private:
  struct Piece {
    std::string_view text;  // a literal, or the name of a parameter
    bool param = false;
    bool tail = false;  // {name...}: the rest of the path, one segment or more
  };
  std::vector<Piece> pieces_;
};

// Adds a method to an Allow list ("GET, POST") unless it is there.
void addAllowed(std::string& allow, std::string_view method);

enum class RouteOutcome {
  Found,
  WrongMethod,  // the path is known, but not for this method
  NotFound,
};

// A route table; the first route whose method and pattern match wins. The
// method "*" matches any method, which lets a table end a family of paths
// with its own refusal.
template <typename Handler>
class RouteTable {
 public:
  struct Route {
    std::string_view method;
    std::string_view pattern;
    Handler handler;
  };

  struct Match {
    RouteOutcome outcome = RouteOutcome::NotFound;
    const Handler* handler = nullptr;  // set when found
    PathParams params;
    std::string allow;  // for WrongMethod: the methods the path takes, "GET, POST"
  };

  explicit RouteTable(std::vector<Route> routes) {
    for (Route& r : routes)
      routes_.push_back({r.method, PathPattern(r.pattern), std::move(r.handler)});
  }

  Match find(std::string_view method, std::string_view path) const {
    auto segments = pathSegments(path);
    return find(method, segments);
  }
  // The same for a path already cut by pathSegments.
  Match find(std::string_view method, std::span<const std::string_view> segments) const {
    Match m;
    for (const Entry& e : routes_) {
      PathParams params;
      if (!e.pattern.match(segments, params)) continue;
      if (e.method == "*" || e.method == method) {
        m.outcome = RouteOutcome::Found;
        m.handler = &e.handler;
        m.params = std::move(params);
        return m;
      }
      m.outcome = RouteOutcome::WrongMethod;
      addAllowed(m.allow, e.method);
    }
    return m;
  }

 private:
  struct Entry {
    std::string_view method;
    PathPattern pattern;
    Handler handler;
  };
  std::vector<Entry> routes_;
};

}  // namespace norvale::report
