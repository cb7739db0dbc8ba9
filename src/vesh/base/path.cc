/*
 * Clean does the main work: it splits the path at slashes, keeps the elements on a stack that ".."
 * pops, and joins what remains. Dir and Join prepare a string and pass it through Clean, while
 * Base only trims and cuts.
 */
#include "vesh/base/path.h"

#include <vector>

namespace base {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> elems;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already kept cannot be cancelled by another, so "../../a" stays whole; in a rooted
      // path there is nothing to pop, so "/../a" becomes "/a".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);  // a relative path keeps its leading ".."
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out.append(elems[k]);
  }
  return out.empty() ? "." : out;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The cut keeps its slash so that "/a" yields "/" rather than "."; for "a/b", Clean drops it
  // from "a/".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

}  // namespace base
