#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Matches request paths against path templates, first added first.
//
// Template syntax: text outside braces matches itself, letter case counting
// and regular-expression characters meaning nothing. "{name}" matches one or
// more characters other than "/"; "{name:pattern}" matches the RE2 pattern,
// which may hold colons and balanced braces ("{code:[0-9]{3}}") but no
// capturing group: "(?:...)" groups only. A template matches the whole path;
// a trailing slash counts. Matching works on bytes (Latin-1), so a decoded
// path that is not valid UTF-8 still matches "[^/]+".
//
// A template that does not start with "/", has unbalanced braces, an empty
// or repeated name, an empty pattern, a capturing group or a pattern RE2
// refuses still gets a route, and that route never matches.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route for `pathTemplate` after all earlier ones; returns its
  // handle: 0 for the first route, then 1, 2, ... Compiles the template now.
  std::size_t Add(std::string_view pathTemplate);

  // Whether the route `handle` can ever match (its template compiled).
  bool Valid(std::size_t handle) const;

  struct Match {
    std::size_t handle;
    std::map<std::string, std::string> params;  // variable name to decoded text
  };
  // The first route whose template matches `path`, a percent-encoded path
  // without query, decoded before matching ("/a%2Fb" is matched as "/a/b").
  // Absent when no route matches or `path` holds an invalid "%" escape.
  std::optional<Match> Find(std::string_view path) const { return Find(path, 0); }
  // The same among the routes from handle `from` on: the next match after a
  // match m is Find(path, m.handle + 1).
  std::optional<Match> Find(std::string_view path, std::size_t from) const;
  // Find(path, from), with the variables put into `params` and the handle
  // returned; `params` is left as it was when nothing matches. A map that
  // already holds exactly the matched route's names (one kept from the
  // previous request) gets the new texts in place, so that a server
  // matching like paths one after another makes no map nodes.
  std::optional<std::size_t> FindInto(std::string_view path, std::size_t from,
                                      std::map<std::string, std::string>& params) const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

// `path` with every "%XX" replaced by its byte; absent on an invalid escape.
std::optional<std::string> PercentDecode(std::string_view path);

}  // namespace http
