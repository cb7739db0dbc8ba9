#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/protocol/http/router.h"
#include "vesh/protocol/protocol.h"

namespace serve::internal {

// The routes as the serving loop matches them: a route's Path is a path
// template, optionally after a method list and one space ("GET /kv/{key}",
// "PUT,DELETE /kv/{key}"). A route without a list answers every method.
class RouteTable {
 public:
  RouteTable() = default;
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Adds `route` after all earlier ones; a null route is skipped. Fails,
  // adding nothing, with `serve: invalid method "get" in route "get /x"` (a
  // method is upper-case letters, digits, "-" and "_") or `serve: invalid
  // route template "/typo/{id"` (a template the router refuses, see
  // http::Router). The record must outlive the table.
  base::Error Add(const protocol::Route* route);

  struct Choice {
    const protocol::Route* route = nullptr;  // null: no route answers the method
    std::map<std::string, std::string> params;
    bool asGet = false;      // a HEAD that a GET route answers
    bool pathKnown = false;  // some route's template matches the path
    // With pathKnown and no route: the methods the path answers, sorted and
    // comma-separated, HEAD with GET, OPTIONS always ("GET, HEAD, OPTIONS").
    std::string allow;
  };
  // The route for `method` on `routePath` (a percent-encoded path without
  // query, as http::RoutePath gives it): the first route, in the order they
  // were added, whose template matches and whose list holds the method or
  // that has no list. A HEAD that no route answers as such goes to the first
  // matching route that lists GET.
  Choice Find(std::string_view method, std::string_view routePath) const {
    return Find(method, routePath, {});
  }
  // Find, with the choice's params made in `spare`, a map kept from an
  // earlier choice: a match of the same route reuses its nodes.
  Choice Find(std::string_view method, std::string_view routePath,
              std::map<std::string, std::string> spare) const;

 private:
  struct Entry {
    const protocol::Route* route;
    std::vector<std::string> methods;  // empty: every method
  };
  http::Router router_;
  std::vector<Entry> entries_;  // by router handle
};

}  // namespace serve::internal
