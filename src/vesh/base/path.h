#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Lexical operations on slash-separated paths. None touches the file system.
namespace base {

// The shortest path equal to `path` by lexical processing: repeated slashes
// become one, "." elements go, each ".." removes the element before it, a
// ".." at the start of a rooted path goes, and a trailing slash goes (except
// for "/"). An empty result is ".".
std::string Clean(std::string_view path);

// The last element of `path` after trailing slashes are dropped; "." for an
// empty path and "/" for a path of slashes only.
std::string Base(std::string_view path);

// All but the last element of `path`, cleaned; "." when `path` has no slash.
std::string Dir(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);

}  // namespace base
