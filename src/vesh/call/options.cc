#include "vesh/call/internal/options.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "vesh/base/format.h"

namespace call {
namespace {

enum class Opt {
  kHeader,
  kData,
  kInclude,
  kVerbose,
  kHelp,
  kNext,
  kRepeat,
  kPipeline,
  kTimeout,
  kLog,
  kEnv,
  kDir
};

struct OptionDef {
  Opt id;
  char shortName;  // '\0': long form only
  std::string_view longName;
  bool takesValue;
};

constexpr OptionDef kOptions[] = {
    {Opt::kHeader, 'H', "header", true},    {Opt::kData, 'd', "data", true},
    {Opt::kInclude, 'i', "include", false}, {Opt::kVerbose, 'v', "verbose", false},
    {Opt::kHelp, 'h', "help", false},       {Opt::kNext, '\0', "next", false},
    {Opt::kRepeat, '\0', "repeat", true},   {Opt::kPipeline, '\0', "pipeline", true},
    {Opt::kTimeout, '\0', "timeout", true}, {Opt::kLog, '\0', "log", true},
    {Opt::kEnv, '\0', "env", true},         {Opt::kDir, 'C', "dir", true},
};

const OptionDef* findShort(char c) {
  for (const OptionDef& o : kOptions) {
    if (o.shortName == c) return &o;
  }
  return nullptr;
}

const OptionDef* findLong(std::string_view name) {
  for (const OptionDef& o : kOptions) {
    if (o.longName == name) return &o;
  }
  return nullptr;
}

bool looksLikeMethod(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

bool looksLikePath(std::string_view word) { return word.starts_with('/') || word == "*"; }

base::Result<int> positive(std::string_view option, std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return {0, base::Errorf("%s needs a whole number above 0, not %q", {option, text})};
  }
  return {n, {}};
}

base::Result<std::chrono::milliseconds> seconds(std::string_view text) {
  double s = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
  if (ec != std::errc() || end != text.data() + text.size() || !(s > 0) || s > 1e6) {
    return {{}, base::Errorf("--timeout needs a number of seconds above 0, not %q", {text})};
  }
  return {std::chrono::milliseconds(static_cast<long long>(std::ceil(s * 1000))), {}};
}

base::Result<host::Field> header(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return {{}, base::Errorf("-H needs \"NAME: VALUE\", not %q", {text})};
  }
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return {{std::string(text.substr(0, colon)), std::string(value)}, {}};
}

// Collects one segment's words and request options, and the global options.
class Reader {
 public:
  base::Error option(const OptionDef& o, std::string_view value) {
    switch (o.id) {
      case Opt::kHeader: {
        auto [field, err] = header(value);
        if (err) return err;
        request_.Headers.push_back(std::move(field));
        return {};
      }
      case Opt::kData: request_.Data.emplace_back(value); return {};
      case Opt::kInclude: out_.Include = true; return {};
      case Opt::kVerbose: out_.Verbose = true; return {};
      case Opt::kHelp: out_.Help = true; return {};
      case Opt::kNext: return endSegment();
      case Opt::kRepeat: return assign(out_.Repeat, positive("--repeat", value));
      case Opt::kPipeline: return assign(out_.Pipeline, positive("--pipeline", value));
      case Opt::kTimeout: return assign(out_.Timeout, seconds(value));
      case Opt::kLog: out_.LogPath = value; return {};
      case Opt::kEnv:
        if (value.find('=') == std::string_view::npos || value.front() == '=') {
          return base::Errorf("--env needs NAME=VALUE, not %q", {value});
        }
        out_.Environment.emplace_back(value);
        return {};
      case Opt::kDir: out_.Directory = value; return {};
    }
    return {};
  }
  void word(std::string_view w) { words_.emplace_back(w); }

  // Ends the segment in hand: its words become the plugin, configuration,
  // method and path.
  base::Error endSegment() {
    const bool first = out_.Requests.empty();
    std::span<const std::string> w = words_;
    if (first) {
      if (w.empty()) return base::Error("no PLUGIN given");
      out_.Plugin = w.front();
      w = w.subspan(1);
    }
    if (w.empty()) return base::Error(first ? "no PATH given" : "--next needs a PATH");
    if (!looksLikePath(w.back())) {
      return base::Errorf("PATH must start with \"/\", not %q", {w.back()});
    }
    request_.Target = w.back();
    w = w.subspan(0, w.size() - 1);
    if (!w.empty() && (looksLikeMethod(w.back()) || w.size() == 2)) {
      request_.Method = w.back();
      w = w.subspan(0, w.size() - 1);
    }
    if (!w.empty() && first && w.size() == 1) {
      out_.Config = w.front();
      w = w.subspan(1);
    }
    if (!w.empty()) return base::Errorf("unexpected word %q before PATH", {w.front()});
    out_.Requests.push_back(std::move(request_));
    request_ = CallRequest();
    words_.clear();
    return {};
  }

  Options take() { return std::move(out_); }

 private:
  template <typename T>
  static base::Error assign(T& field, base::Result<T> r) {
    if (!r.err) field = r.value;
    return r.err;
  }

  Options out_;
  CallRequest request_;
  std::vector<std::string> words_;
};

}  // namespace

base::Result<Options> parseArgs(std::span<const std::string> args) {
  Reader reader;
  bool optionsEnded = false;
  base::Error firstErr;
  const auto note = [&](base::Error err) {
    if (err && !firstErr) firstErr = std::move(err);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto valueAfter = [&](std::string_view name) -> std::optional<std::string_view> {
      if (i + 1 < args.size()) return args[++i];
      note(base::Errorf("option %s needs a value", {name}));
      return std::nullopt;
    };
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      reader.word(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg.starts_with("--")) {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const OptionDef* o = findLong(std::string_view(name).substr(2));
      if (o == nullptr) {
        note(base::Errorf("unknown option %s", {name}));
      } else if (!o->takesValue && eq != std::string::npos) {
        note(base::Errorf("option %s takes no value", {name}));
      } else if (!o->takesValue) {
        note(reader.option(*o, ""));
      } else if (eq != std::string::npos) {
        note(reader.option(*o, std::string_view(arg).substr(eq + 1)));
      } else if (auto v = valueAfter(name)) {
        note(reader.option(*o, *v));
      }
    } else {
      // Short options as getopt reads them: "-iv", "-Hvalue", "-H value".
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const OptionDef* o = findShort(arg[k]);
        if (o == nullptr) {
          note(base::Errorf("unknown option -%c", {arg[k]}));
          break;
        }
        if (!o->takesValue) {
          note(reader.option(*o, ""));
          continue;
        }
        if (k + 1 < arg.size()) {
          note(reader.option(*o, std::string_view(arg).substr(k + 1)));
        } else if (auto v = valueAfter(std::string("-") + arg[k])) {
          note(reader.option(*o, *v));
        }
        break;
      }
    }
  }
  note(reader.endSegment());
  Options out = reader.take();
  if (out.Help) return {std::move(out), {}};
  if (firstErr) return {{}, firstErr};
  return {std::move(out), {}};
}

std::string helpText() {
  return R"(Usage: vesh-call [OPTION]... PLUGIN [CONFIG] [METHOD] PATH [--next [OPTION]... [METHOD] PATH]...
Start PLUGIN, send it HTTP/1.1 requests on its standard input, print the answers
it writes to its standard output, then stop it.

PLUGIN is the plugin program and CONFIG its configuration file (argument 1).
METHOD is GET, or POST when there is data; it is written in capitals. PATH is
the request target, such as /kv/a or /items/7?full=1.

Request options, for the request they stand with:
  -H, --header 'NAME: VALUE'  send this header field (repeatable)
  -d, --data DATA             send DATA as the body; @FILE sends a file's bytes,
                              @- standard input; several -d are joined with '&'

Output options:
  -i, --include               print the status line and header fields before
                              each body
  -v, --verbose               print the request and answer heads and the
                              plugin's standard error to standard error

Plugin options:
      --log FILE              pass FILE as argument 2, the plugin's log file
      --env NAME=VALUE        add NAME to the plugin's environment (repeatable)
  -C, --dir DIR               run the plugin in the folder DIR
      --timeout SECONDS       give up when an answer takes longer (fractions
                              allowed)

More requests:
      --next                  a further request to the same plugin process
      --repeat N              send the requests N times and print requests per
                              second and latency percentiles, not the answers
      --pipeline K            keep up to K requests in flight (default 1)
  -h, --help                  print this help and exit

Exit status:
  0  every answer had a status below 400
  1  an answer had a status of 400 or more
  2  the command line was wrong
  3  the plugin could not be started, or failed to answer (it crashed or
     exited, the time ran out, or the answer was malformed)

Examples:
  vesh-call -i echo-plugin echo_plugin_cfg.json POST /echo/1 -d hello
  vesh-call kv-plugin kv_plugin_cfg.json PUT /kv/a -d hi --next GET /kv/a
  vesh-call --repeat 20000 --pipeline 64 echo-plugin echo_plugin_cfg.json /items/7
)";
}

}  // namespace call
