/*
 * Turns the arguments into an Options value, or into the first error met. The loop in parseArgs
 * looks each option up in one table and hands it, with any value, to a Reader, while the other
 * arguments pile up there as words. Words get their meaning only when a segment ends, at --next or
 * after the last argument, because PATH is found from the end and METHOD and CONFIG from what
 * stands before it. Request options belong to the segment in hand; the other settings are shared
 * by the whole run, so a later one replaces an earlier one.
 */
#include "vesh/call/internal/options.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "vesh/base/format.h"

namespace call {
namespace {

// Links a row of kOptions to its case in Reader::option; a new option needs an entry here, a row
// there and a case in the switch.
enum class Opt {
  kHeader,
  kData,
  kUpload,
  kMethod,
  kMaxData,
  kMaxBody,
  kNoBuffer,
  kInclude,
  kVerbose,
  kHelp,
  kNext,
  kRepeat,
  kPipeline,
  kProcesses,
  kTimeout,
  kLog,
  kEnv,
  kDir,
  kProbe
};

// takesValue steers the parsing: when it is true, parseArgs uses the rest of the argument or
// consumes the next one as the value.
struct OptionDef {
  Opt id;
  char shortName;  // '\0': long form only
  std::string_view longName;
  bool takesValue;
};

constexpr OptionDef kOptions[] = {
    {Opt::kHeader, 'H', "header", true},
    {Opt::kData, 'd', "data", true},
    {Opt::kUpload, 'T', "upload-file", true},
    {Opt::kMethod, 'X', "request", true},
    {Opt::kMaxData, '\0', "max-data", true},
    {Opt::kMaxBody, '\0', "max-body", true},
    {Opt::kNoBuffer, 'N', "no-buffer", false},
    {Opt::kInclude, 'i', "include", false},
    {Opt::kVerbose, 'v', "verbose", false},
    {Opt::kHelp, 'h', "help", false},
    {Opt::kNext, '\0', "next", false},
    {Opt::kRepeat, '\0', "repeat", true},
    {Opt::kPipeline, '\0', "pipeline", true},
    {Opt::kProcesses, '\0', "processes", true},
    {Opt::kTimeout, '\0', "timeout", true},
    {Opt::kLog, '\0', "log", true},
    {Opt::kEnv, '\0', "env", true},
    {Opt::kDir, 'C', "dir", true},
    {Opt::kProbe, '\0', "probe", false},
};

// Gives a pointer into the static table, so it stays valid for the whole run; null means the
// letter is unknown.
const OptionDef* findShort(char c) {
  for (const OptionDef& o : kOptions) {
    if (o.shortName == c) return &o;
  }
  return nullptr;
}

// Matches the whole name without its leading dashes; shortened forms such as "head" for "header"
// are not found.
const OptionDef* findLong(std::string_view name) {
  for (const OptionDef& o : kOptions) {
    if (o.longName == name) return &o;
  }
  return nullptr;
}

// Compares against the ASCII range, so the result does not depend on the locale.
bool upper(char c) { return c >= 'A' && c <= 'Z'; }

// "GET", "M-SEARCH_2"; never "30", "-v", "/x", "cfg.json" or "Get".
bool looksLikeMethod(std::string_view word) {
  // The first character must be a letter, which is what keeps "30" and "-v" out, since digits and
  // "-" are accepted by the loop below.
  if (word.empty() || !upper(word.front())) return false;
  for (char c : word) {
    if (!(upper(c) || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// Accepts the characters HTTP allows in a method name, in either case. It is looser than
// looksLikeMethod because -X already says that the value is a METHOD, but it still refuses an
// empty value, spaces and line breaks, which would break up the request line.
bool isToken(std::string_view word) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (word.empty()) return false;
  for (char c : word) {
    const bool letter = (c >= 'a' && c <= 'z') || upper(c);
    if (!letter && !(c >= '0' && c <= '9') && kMarks.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The lone "*" is the target of a server-wide OPTIONS request.
bool looksLikePath(std::string_view word) { return word.starts_with('/') || word == "*"; }

// The whole text must be the number: "12x" stops before its end and fails, "-3" parses but is
// below 1, and a number too large for int sets ec. As 0 is refused, --repeat 0 cannot stand for
// the plain call that Repeat == 0 means.
base::Result<int> positive(std::string_view option, std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return {0, base::Errorf("%s needs a whole number above 0, not %q", {option, text})};
  }
  return {n, {}};
}

// "65536", "64K", "64M", "1G" (binary multiples).
base::Result<std::size_t> byteCount(std::string_view option, std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Whatever follows the digits is the unit; for "64K" that is "K", so shift is 10 and the result
  // 64 << 10 = 65536. An unknown unit such as "KB" gives -1.
  const std::string_view unit = text.substr(static_cast<std::size_t>(end - text.data()));
  const int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
  // The order matters: shift < 0 is ruled out before shift is used. Comparing n with the limit
  // shifted down, rather than shifting n up, avoids overflow; every unit ends at the same 2^40
  // bytes, so "1024G" passes and "1025G" fails. Zero passes too, as --max-body needs it for "no
  // bound".
  if (ec != std::errc() || end == text.data() || shift < 0 ||
      n > (std::uint64_t{1} << 40) >> shift) {
    return {
        0, base::Errorf("%s needs a number of bytes (K, M or G after it), not %q", {option, text})};
  }
  return {static_cast<std::size_t>(n << shift), {}};
}

base::Result<std::chrono::milliseconds> seconds(std::string_view text) {
  double s = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
  // Written as !(s > 0) so that "nan" fails as well, since every comparison with it is false. The
  // upper limit refuses "inf" and keeps the conversion to long long below in range.
  if (ec != std::errc() || end != text.data() + text.size() || !(s > 0) || s > 1e6) {
    return {{}, base::Errorf("--timeout needs a number of seconds above 0, not %q", {text})};
  }
  // Rounds up so that a tiny value does not become 0, which would mean no deadline: 0.0001 gives 1
  // ms, and 0.5 gives 500 ms.
  return {std::chrono::milliseconds(static_cast<long long>(std::ceil(s * 1000))), {}};
}

// Splits at the first colon, so "Host: a:80" keeps "a:80" as its value. Blanks before the value
// are dropped, those after it stay, and "NAME:" gives an empty value; an empty name is refused.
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
  // Applies one option, with an empty value for those that take none. Values that belong to one
  // request go into request_, the rest into out_. On an error the target keeps what it had, and
  // parseArgs records the error.
  base::Error option(const OptionDef& o, std::string_view value) {
    switch (o.id) {
      case Opt::kHeader: {
        auto [field, err] = header(value);
        if (err) return err;
        request_.Headers.push_back(std::move(field));
        return {};
      }
      case Opt::kData: request_.Data.emplace_back(value); return {};
      case Opt::kUpload: request_.Upload = value; return {};
      case Opt::kMethod:
        if (!isToken(value)) return base::Errorf("-X needs a METHOD, not %q", {value});
        request_.Method = value;
        // Remembered so that endSegment can refuse a second METHOD among the words; the word may
        // come before or after -X, so the check has to wait until then.
        request_.MethodOption = true;
        return {};
      case Opt::kMaxData: return assign(out_.MaxData, byteCount("--max-data", value));
      case Opt::kMaxBody: return assign(out_.MaxBody, byteCount("--max-body", value));
      case Opt::kNoBuffer: out_.NoBuffer = true; return {};
      case Opt::kInclude: out_.Include = true; return {};
      case Opt::kVerbose: out_.Verbose = true; return {};
      case Opt::kHelp: out_.Help = true; return {};
      case Opt::kNext: return endSegment();
      case Opt::kRepeat: return assign(out_.Repeat, positive("--repeat", value));
      case Opt::kPipeline: return assign(out_.Pipeline, positive("--pipeline", value));
      case Opt::kProcesses: return assign(out_.Processes, positive("--processes", value));
      case Opt::kTimeout: return assign(out_.Timeout, seconds(value));
      case Opt::kLog: out_.LogPath = value; return {};
      case Opt::kEnv:
        // find comes first: once it has found a "=", value is not empty and front() may be called.
        // The name must not be empty, but "NAME=" with an empty value is accepted.
        if (value.find('=') == std::string_view::npos || value.front() == '=') {
          return base::Errorf("--env needs NAME=VALUE, not %q", {value});
        }
        out_.Environment.emplace_back(value);
        return {};
      case Opt::kDir: out_.Directory = value; return {};
      case Opt::kProbe: out_.Probe = true; return {};
    }
    return {};
  }
  // Only stored here; what a word means depends on the words after it, so endSegment decides.
  void word(std::string_view w) { words_.emplace_back(w); }

  // Ends the segment in hand: its words become the plugin, configuration,
  // method and path.
  base::Error endSegment() {
    // The first segment is the one that ends while no request is stored yet; only there is a
    // PLUGIN or CONFIG expected.
    const bool first = out_.Requests.empty();
    // A shrinking view of words_: each step below cuts off what it has recognised, so what remains
    // at the end is a mistake. For "kv cfg.json PUT /kv/a" it takes kv as plugin, then /kv/a as
    // path, PUT as method, and cfg.json as configuration. The view points into words_, which must
    // not change until the last use of w.
    std::span<const std::string> w = words_;
    if (first) {
      if (w.empty()) return base::Error("no PLUGIN given");
      out_.Plugin = w.front();
      w = w.subspan(1);
      // The probe alone: PLUGIN [CONFIG], no request. A word after PLUGIN
      // is CONFIG then, even one that starts with "/".
      if (out_.Probe && w.size() <= 1) {
        if (!w.empty()) out_.Config = w.front();
        words_.clear();
        return {};
      }
    }
    if (w.empty()) return base::Error(first ? "no PATH given" : "--next needs a PATH");
    if (!looksLikePath(w.back())) {
      return base::Errorf("PATH must start with \"/\", not %q", {w.back()});
    }
    request_.Target = w.back();
    w = w.subspan(0, w.size() - 1);
    // Tested before CONFIG, so a configuration file named in capitals, such as CFG, is read as a
    // METHOD when it stands right before PATH; "./CFG" is not. Without a match Method keeps the -X
    // value, or stays empty for the default.
    if (!w.empty() && looksLikeMethod(w.back())) {
      if (request_.MethodOption) {
        return base::Errorf("METHOD given twice: -X %s and %s", {request_.Method, w.back()});
      }
      request_.Method = w.back();
      w = w.subspan(0, w.size() - 1);
    }
    if (!w.empty() && first && w.size() == 1) {
      out_.Config = w.front();
      w = w.subspan(1);
    }
    if (first && w.size() == 2) {
      // CONFIG and a METHOD in the wrong case, most likely.
      return base::Errorf("%q is no METHOD (write it in capitals, or give it with -X)", {w.back()});
    }
    if (!w.empty()) return base::Errorf("unexpected word %q before PATH", {w.front()});
    // Checked at the end of the segment because -d and -T may come in either order.
    if (!request_.Upload.empty() && !request_.Data.empty()) {
      return base::Error("-d and -T cannot go together in one request");
    }
    // Stores the request, then starts the next segment with fresh headers, data and words, so
    // nothing carries over from one request to the next. The error returns above skip this reset;
    // that does not matter to parseArgs, which keeps only the first error.
    out_.Requests.push_back(std::move(request_));
    request_ = CallRequest();
    words_.clear();
    return {};
  }

  // Empties the reader, so it is called last, after the final endSegment.
  Options take() { return std::move(out_); }

 private:
  // Stores a parsed value only when parsing succeeded, so a bad number leaves the default in
  // place. T is deduced from both arguments, so the field and the parser's result must have the
  // same type.
  template <typename T>
  static base::Error assign(T& field, base::Result<T> r) {
    if (!r.err) field = r.value;
    return r.err;
  }

  // Gathers over all segments, while request_ and words_ hold only the segment in hand.
  Options out_;
  CallRequest request_;
  std::vector<std::string> words_;
};

}  // namespace

base::Result<Options> parseArgs(std::span<const std::string> args) {
  Reader reader;
  bool optionsEnded = false;
  // Parsing goes on after an error so that a later --help is still seen; only the first error is
  // kept, since later ones may merely follow from it.
  base::Error firstErr;
  const auto note = [&](base::Error err) {
    if (err && !firstErr) firstErr = std::move(err);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the value by moving i, so the loop does not read it again. It is
    // taken whatever it looks like: "-d --next" sends the text "--next". The view points into
    // args, which outlives the loop.
    const auto valueAfter = [&](std::string_view name) -> std::optional<std::string_view> {
      if (i + 1 < args.size()) return args[++i];
      note(base::Errorf("option %s needs a value", {name}));
      return std::nullopt;
    };
    // An empty argument and a lone "-" count as words. After "--" everything does, so a later
    // --next no longer starts a segment.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      reader.word(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg.starts_with("--")) {
      // Only the first "=" separates name and value, so "--env=A=b" passes on "A=b". Without one,
      // substr takes the whole argument as the name.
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
          // The letters after an unknown one could be its value, so they are not read as options.
          break;
        }
        if (!o->takesValue) {
          note(reader.option(*o, ""));
          continue;
        }
        // The rest of the argument is the value, which ends the group: "-ivHA:1" sets i and v,
        // then gives "A:1" to H. A "=" here is part of the value, so "-X=PUT" passes "=PUT", which
        // isToken refuses.
        if (k + 1 < arg.size()) {
          note(reader.option(*o, std::string_view(arg).substr(k + 1)));
        } else if (auto v = valueAfter(std::string("-") + arg[k])) {
          note(reader.option(*o, *v));
        }
        break;
      }
    }
  }
  // No --next follows the last segment, so it is ended here; a command line with a single request
  // is handled entirely by this call.
  note(reader.endSegment());
  Options out = reader.take();
  // Looked at before firstErr: "vesh-call -h" alone has just noted that no PLUGIN was given, and
  // must still show the help.
  if (out.Help) return {std::move(out), {}};
  if (firstErr) return {{}, firstErr};
  return {std::move(out), {}};
}

// The text is written by hand and not built from kOptions or the defaults in Options, so a changed
// option, default or exit status has to be changed here too.
std::string helpText() {
  return R"(Usage: vesh-call [OPTION]... PLUGIN [CONFIG] [METHOD] PATH [--next [OPTION]... [METHOD] PATH]...
Start PLUGIN, send it HTTP/1.1 requests on its standard input, print the answers
it writes to its standard output, then stop it.

PLUGIN is the plugin program and CONFIG its configuration file (argument 1).
METHOD is GET, POST when there is data, or PUT with -T; it is written in
capitals (a word in any other spelling is CONFIG or a mistake; -X sends any
method). PATH is the request target, such as /kv/a or /items/7?full=1.

Request options, for the request they stand with:
  -X, --request METHOD        send METHOD, in any spelling
  -H, --header 'NAME: VALUE'  send this header field (repeatable)
  -d, --data DATA             send DATA as the body; @FILE sends a file's bytes,
                              @- standard input (a file, a pipe or a terminal);
                              several -d are joined with '&'
  -T, --upload-file FILE      send FILE (- for standard input) as the body while
                              reading it: a regular file with its length, else
                              in chunks; not with -d or --repeat
      --max-data BYTES        refuse -d data of more than BYTES in one request,
                              reading no further (K, M, G: binary multiples;
                              default 64M)

Output options:
  -i, --include               print the status line and header fields before
                              each body
  -N, --no-buffer             print each piece of a body as it arrives (else
                              output is written in blocks of 64 KiB); bodies
                              are printed while they arrive either way, of any
                              size
      --max-body BYTES        with --repeat or --processes, fail an answer
                              whose body is over BYTES (K, M, G; 0: no bound;
                              default 64M); these answers are held whole
  -v, --verbose               print the request and answer heads, the plugin's
                              standard error, its restarts and how it ended to
                              standard error

Plugin options:
      --log FILE              pass FILE as argument 2, the plugin's log file
      --env NAME=VALUE        add NAME to the plugin's environment (repeatable)
  -C, --dir DIR               run the plugin in the folder DIR
      --timeout SECONDS       give each request this deadline (fractions
                              allowed): the plugin is told the time left
                              (Vesh-Timeout), and an answer that has not come
                              by then is given up; with --probe, also the
                              time its answer may take (default 5)
      --probe                 ask the plugin first who it is and what it can do
                              (the handshake, OPTIONS *) and print its report;
                              PATH may then be left out (PLUGIN CONFIG: the
                              second word is CONFIG), and nothing else is sent

More requests:
      --next                  a further request to the same plugin process
      --repeat N              send the requests N times and print requests per
                              second and latency percentiles, not the answers
      --pipeline K            keep up to K requests in flight (default 1)
      --processes N           run N processes of the plugin and spread the
                              requests over them (default 1); the answers are
                              still printed in the order of the requests,
                              each once it is whole
  -h, --help                  print this help and exit

SIGINT, SIGTERM and SIGHUP cancel the requests in flight (the plugin is told
when its handshake offers "cancel") and stop the plugin (its input is closed,
then it is sent SIGTERM and SIGKILL if it stays) before vesh-call ends by the
signal.

Exit status:
  0  every answer had a status below 400
  1  an answer had a status of 400 or more
  2  the command line was wrong, or data could not be read
  3  the plugin could not be started, or failed to answer (it crashed or
     exited, the time ran out, or the answer was malformed), or to answer the
     probe (it is no plugin, or it exited or said nothing in time)

Examples:
  vesh-call -i echo-plugin echo_plugin_cfg.json POST /echo/1 -d hello
  vesh-call kv-plugin kv_plugin_cfg.json PUT /kv/a -d hi --next GET /kv/a
  vesh-call --repeat 20000 --pipeline 64 echo-plugin echo_plugin_cfg.json /items/7
  vesh-call --timeout 0.5 echo-plugin echo_plugin_cfg.json /sleep/2000
  vesh-call --probe kv-plugin kv_plugin_cfg.json
)";
}

}  // namespace call
