/*
 * Finds the route that answers a method and path. Add splits the optional method list from a
 * route's Path, hands the template to router_ and stores the route in entries_ under the handle it
 * got. Find walks the matching handles upwards and lets the method lists decide. Both containers
 * have to grow together, since a handle is used directly as an index into entries_.
 */
#include "vesh/serve/internal/route_table.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace serve::internal {
namespace {

bool isMethodChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool validMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), isMethodChar);
}

bool holds(const std::vector<std::string>& methods, std::string_view m) {
  return std::find(methods.begin(), methods.end(), m) != methods.end();
}

// "GET,PUT /kv/{key}" splits into {"GET", "PUT"} and "/kv/{key}".
base::Error splitRoute(std::string_view path, std::vector<std::string>& methods,
                       std::string_view& pathTemplate) {
  pathTemplate = path;
  if (path.empty() || path.front() == '/') return {};
  const std::size_t space = path.find(' ');
  if (space == std::string_view::npos) return {};  // no list: the router refuses it
  pathTemplate = path.substr(space + 1);
  std::string_view list = path.substr(0, space);
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view method = list.substr(0, comma);
    // An empty name fails too, so "GET,,PUT /x" and "GET, /x" are refused: after the last comma an
    // empty list is left, which is checked once more.
    if (!validMethod(method)) {
      return base::Error("serve: invalid method \"" + std::string(method) + "\" in route \"" +
                         std::string(path) + "\"");
    }
    methods.emplace_back(method);
    if (comma == std::string_view::npos) return {};
    list.remove_prefix(comma + 1);
  }
}

// The set sorts the names and drops duplicates: {"PUT", "GET"} gives "GET, HEAD, OPTIONS, PUT".
std::string allowList(std::set<std::string> methods) {
  if (methods.contains("GET")) methods.insert("HEAD");
  methods.insert("OPTIONS");
  std::string out;
  for (const std::string& m : methods) out.append(out.empty() ? "" : ", ").append(m);
  return out;
}

}  // namespace

base::Error RouteTable::Add(const protocol::Route* route) {
  if (route == nullptr) return {};
  std::vector<std::string> methods;
  std::string_view pathTemplate;
  // Returns before router_.Add, so a bad method list uses up no handle.
  if (base::Error err = splitRoute(route->Path, methods, pathTemplate)) return err;
  const std::size_t handle = router_.Add(pathTemplate);
  if (!router_.Valid(handle)) {
    // The router keeps the route, which never matches, so handles stay in step.
    entries_.push_back({nullptr, {}});
    return base::Error("serve: invalid route template \"" + route->Path + "\"");
  }
  entries_.push_back({route, std::move(methods)});
  return {};
}

RouteTable::Choice RouteTable::Find(std::string_view method, std::string_view routePath,
                                    std::map<std::string, std::string> spare) const {
  Choice c;
  c.params = std::move(spare);
  std::optional<std::size_t> forHead;
  std::set<std::string> allowed;
  for (auto h = router_.FindInto(routePath, 0, c.params); h;
       h = router_.FindInto(routePath, *h + 1, c.params)) {
    const Entry& e = entries_[*h];
    if (e.route == nullptr) continue;
    c.pathKnown = true;
    // c.params holds this route's values here, because the latest FindInto call filled it.
    if (e.methods.empty() || holds(e.methods, method)) {
      c.route = e.route;
      return c;
    }
    // Only remembered, as a later route may still take HEAD itself: with "GET /a" before "HEAD
    // /a", the second one answers. The first GET route is kept, later ones do not replace it.
    if (method == "HEAD" && !forHead && holds(e.methods, "GET")) forHead = h;
    allowed.insert(e.methods.begin(), e.methods.end());
  }
  if (forHead) {
    c.route = entries_[*forHead].route;
    // Later matches wrote theirs over it; the route matches again from its
    // own handle.
    (void)router_.FindInto(routePath, *forHead, c.params);
    c.asGet = true;
    return c;
  }
  // Without a route, values from `spare` or from a match that lacked the method must not reach the
  // caller.
  c.params.clear();
  if (c.pathKnown) c.allow = allowList(std::move(allowed));
  return c;
}

}  // namespace serve::internal
