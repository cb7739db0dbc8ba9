#include "vesh/protocol/http/router.h"

#include <algorithm>
#include <iterator>

#include <re2/re2.h>

#include "vesh/base/ascii.h"

namespace http {
namespace {

// Skips a character class starting at pattern[i] == '['; returns the index
// after its closing ']', or npos when it never closes. A ']' right after the
// opening (or after "^") is a member, as are escapes and "[:alpha:]".
std::size_t skipClass(std::string_view p, std::size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\') {
      i += 2;
    } else if (p.substr(i, 2) == "[:") {
      const std::size_t end = p.find(":]", i + 2);
      i = end == std::string_view::npos ? p.size() : end + 2;
    } else {
      ++i;
    }
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// Whether `p` groups only with non-capturing groups and its parentheses
// balance, so that it cannot add a group of its own or close ours. Escaped
// "\(", "\Q(\E" and "[(]" are plain characters.
bool groupsOnlyWithoutCapture(std::string_view p) {
  int depth = 0;
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      if (p[i + 1] == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        i = end == std::string_view::npos ? p.size() : end + 2;
      } else {
        i += 2;
      }
    } else if (c == '[') {
      i = skipClass(p, i);
      if (i == std::string_view::npos) return false;
    } else if (c == '(') {
      // "(?P<name>" and "(?<name>" capture too.
      if (p.substr(i + 1, 1) != "?" || p.substr(i + 2, 1) == "P" || p.substr(i + 2, 1) == "<") {
        return false;
      }
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth < 0) return false;
      ++i;
    } else {
      ++i;
    }
  }
  return depth == 0;
}

// The regular expression for a template, with one capturing group for each
// of its variables in order, or false for a bad template. "/items/{id}"
// becomes "/items/((?:[^/]+))". The groups go unnamed: the first named group
// in a process costs about 2.4 million instructions (the expression library
// builds its table of the letters a name may hold), a third of a plugin's
// start. The inner group keeps a pattern such as "?i" from joining the outer
// one, so a pattern is valid exactly where it would be in a group of its own.
bool translate(std::string_view t, std::string& regex, std::vector<std::string>& names) {
  if (t.empty() || t.front() != '/') return false;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '}') return false;
    if (t[i] != '{') {
      const std::size_t end = std::min(t.find_first_of("{}", i), t.size());
      regex += RE2::QuoteMeta(re2::StringPiece(t.data() + i, end - i));
      i = end;
      continue;
    }
    int depth = 1;
    std::size_t j = i + 1;
    for (; j < t.size() && depth > 0; ++j) depth += t[j] == '{' ? 1 : t[j] == '}' ? -1 : 0;
    if (depth > 0) return false;
    const std::string_view inner = t.substr(i + 1, j - i - 2);
    const std::size_t colon = inner.find(':');
    const std::string_view name = inner.substr(0, colon);
    const std::string_view pattern =
        colon == std::string_view::npos ? "[^/]+" : inner.substr(colon + 1);
    if (name.empty() || pattern.empty() || !groupsOnlyWithoutCapture(pattern) ||
        std::find(names.begin(), names.end(), name) != names.end()) {
      return false;
    }
    regex.append("((?:").append(pattern).append("))");
    names.emplace_back(name);
    i = j;
  }
  return true;
}

// A template whose variables all take the default pattern and each run to
// the end of the path or to a "/" matches without the regular expression:
// each variable then takes its whole segment, as the expression would. Its
// pieces alternate literal text and variables (an empty piece: a variable).
bool splitPlain(std::string_view t, std::vector<std::string>& pieces) {
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '{') {
      const std::size_t end = std::min(t.find('{', i), t.size());
      pieces.emplace_back(t.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t close = t.find('}', i);
    if (close == std::string_view::npos) return false;
    const std::string_view inner = t.substr(i + 1, close - i - 1);
    if (inner.find_first_of(":{") != std::string_view::npos) return false;
    if (close + 1 < t.size() && t[close + 1] != '/') return false;
    pieces.emplace_back();
    i = close + 1;
  }
  return true;
}

// The texts of a match's variables, in the order of their names. Few
// templates have more variables than fit on the stack.
class Texts {
 public:
  explicit Texts(std::size_t n) : size_(n) {
    if (n > kInline) spill_.resize(n);
  }
  std::string_view& operator[](std::size_t i) { return size_ > kInline ? spill_[i] : inline_[i]; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInline = 8;
  std::string_view inline_[kInline];
  std::vector<std::string_view> spill_;
  std::size_t size_;
};

// Matches `path` against the pieces of splitPlain; `texts` receives the
// variables' texts in order.
bool matchPlain(const std::vector<std::string>& pieces, std::string_view path, Texts& texts) {
  std::size_t pos = 0;
  std::size_t var = 0;
  for (const std::string& piece : pieces) {
    if (!piece.empty()) {
      if (path.compare(pos, piece.size(), piece) != 0) return false;
      pos += piece.size();
      continue;
    }
    const std::size_t end = std::min(path.find('/', pos), path.size());
    if (end == pos) return false;
    texts[var++] = path.substr(pos, end - pos);
    pos = end;
  }
  return pos == path.size();
}

// `texts` under `names` in `params`, which holds nothing else afterwards.
// `byName`: the indices of `names` in the order of the map's keys.
void fill(const std::vector<std::string>& names, const std::vector<std::size_t>& byName,
          Texts& texts, std::map<std::string, std::string>& params) {
  if (params.size() == names.size()) {
    auto it = params.begin();
    std::size_t k = 0;
    for (; k < byName.size() && it->first == names[byName[k]]; ++k) ++it;
    if (k == byName.size()) {  // the same names: every text goes in place
      it = params.begin();
      for (const std::size_t i : byName) (it++)->second.assign(texts[i]);
      return;
    }
  }
  params.clear();
  for (std::size_t i = 0; i < names.size(); ++i) params.emplace(names[i], texts[i]);
}

}  // namespace

struct Router::Route {
  bool valid = false;       // false: the route never matches
  std::unique_ptr<RE2> re;  // for a template that is not plain
  std::vector<std::string> names;
  std::vector<std::size_t> byName;  // indices of `names`, in ascending order of the names
  std::string prefix;               // literal text before the first variable: a cheap pre-check
  std::vector<std::string> plain;   // splitPlain's pieces; empty: match with `re`
};

Router::Router() = default;
Router::~Router() = default;

std::size_t Router::Add(std::string_view pathTemplate) {
  auto route = std::make_unique<Route>();
  std::string regex;
  if (translate(pathTemplate, regex, route->names)) {
    route->byName.resize(route->names.size());
    for (std::size_t i = 0; i < route->byName.size(); ++i) route->byName[i] = i;
    std::sort(
        route->byName.begin(), route->byName.end(),
        [&names = route->names](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    route->prefix = pathTemplate.substr(0, pathTemplate.find('{'));
    if (splitPlain(pathTemplate, route->plain)) {
      // Its pieces match it: compiling the expression as well would cost
      // every server that registers the route, for nothing.
      route->valid = true;
    } else {
      route->plain.clear();
      RE2::Options options;
      options.set_encoding(RE2::Options::EncodingLatin1);
      options.set_log_errors(false);
      auto re = std::make_unique<RE2>(regex, options);
      // The count check backs up the pattern scan: every group must be ours.
      route->valid =
          re->ok() && re->NumberOfCapturingGroups() == static_cast<int>(route->names.size());
      if (route->valid) route->re = std::move(re);
    }
  }
  routes_.push_back(std::move(route));
  return routes_.size() - 1;
}

bool Router::Valid(std::size_t handle) const {
  return handle < routes_.size() && routes_[handle]->valid;
}

std::optional<Router::Match> Router::Find(std::string_view path, std::size_t from) const {
  std::optional<Match> m;
  std::map<std::string, std::string> params;
  if (auto handle = FindInto(path, from, params)) m.emplace(Match{*handle, std::move(params)});
  return m;
}

std::optional<std::size_t> Router::FindInto(std::string_view path, std::size_t from,
                                            std::map<std::string, std::string>& params) const {
  std::string decoded;
  if (path.find('%') != std::string_view::npos) {
    auto d = PercentDecode(path);
    if (!d) return std::nullopt;
    decoded = std::move(*d);
    path = decoded;
  }
  for (std::size_t h = from; h < routes_.size(); ++h) {
    const Route& r = *routes_[h];
    if (!r.valid || path.substr(0, r.prefix.size()) != r.prefix) continue;
    Texts texts(r.names.size());
    if (!r.plain.empty()) {
      if (!matchPlain(r.plain, path, texts)) continue;
      fill(r.names, r.byName, texts, params);
      return h;
    }
    // The whole match and the variables' groups.
    const std::size_t groups = r.names.size() + 1;
    re2::StringPiece pieces[9];
    std::vector<re2::StringPiece> spill;
    re2::StringPiece* out = pieces;
    if (groups > std::size(pieces)) {
      spill.resize(groups);
      out = spill.data();
    }
    if (!r.re->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), RE2::ANCHOR_BOTH,
                     out, static_cast<int>(groups))) {
      continue;
    }
    for (std::size_t v = 0; v < r.names.size(); ++v) {
      texts[v] = std::string_view(out[v + 1].data(), out[v + 1].size());
    }
    fill(r.names, r.byName, texts, params);
    return h;
  }
  return std::nullopt;
}

std::optional<std::string> PercentDecode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size() || base::HexDigitValue(path[i + 1]) < 0 ||
        base::HexDigitValue(path[i + 2]) < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(base::HexDigitValue(path[i + 1]) << 4 |
                                    base::HexDigitValue(path[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace http
