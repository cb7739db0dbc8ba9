#include <algorithm>

#include "vesh/app/internal/cli.h"
#include "vesh/base/format.h"

namespace app::internal {
namespace {

// The truth values a boolean option accepts after "=".
int parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return 1;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return 0;
  }
  return -1;
}

// Reads one argument that begins with "-" and is longer than "-" alone.
// Returns false once reading must stop (a fault, recorded in `p`).
bool readOption(const std::vector<Option>& options, const std::string& arg, ParsedOptions& p) {
  const std::size_t dashes = arg[1] == '-' ? 2 : 1;
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    p.err = base::Error("bad flag syntax: " + arg);
    return false;
  }
  std::string_view value;
  const std::size_t eq = name.find('=');
  const bool hasValue = eq != std::string_view::npos;
  if (hasValue) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    const auto& names = options[i].names;
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    const int truth = hasValue ? parseBool(value) : 1;
    if (truth < 0) {
      p.err = base::Errorf("invalid boolean value %q for -%s: %v", {value, name, "parse error"});
      return false;
    }
    p.set[i] = truth == 1;
    p.given.emplace_back(name);
    return true;
  }
  p.err = base::Error("flag provided but not defined: -" + std::string(name));
  return false;
}

}  // namespace

// Application options: read up to the first positional argument or "--".
ParsedOptions readLeadingOptions(const std::vector<Option>& options,
                                 std::span<const std::string> args) {
  ParsedOptions p{std::vector<bool>(options.size()), {}, {}, {}};
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    if (!readOption(options, a, p)) return p;
  }
  p.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

// Command options: read anywhere before a "--"; the other arguments keep
// their order.
ParsedOptions readInterleavedOptions(const std::vector<Option>& options,
                                     std::span<const std::string> args) {
  ParsedOptions p{std::vector<bool>(options.size()), {}, {}, {}};
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      p.positional.push_back(a);
    } else if (!readOption(options, a, p)) {
      return p;
    }
  }
  p.positional.insert(p.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                      args.end());
  return p;
}

// Two names of one option on the same command line; the message names the
// later name of the option's list first: "h help".
base::Error twoForms(const std::vector<Option>& options, const std::vector<std::string>& given) {
  for (const Option& o : options) {
    const std::string* earlier = nullptr;
    for (const std::string& n : o.names) {
      if (std::find(given.begin(), given.end(), n) == given.end()) continue;
      if (earlier != nullptr) {
        return base::Error("Cannot use two forms of the same flag: " + n + " " + *earlier);
      }
      earlier = &n;
    }
  }
  return {};
}

}  // namespace app::internal
