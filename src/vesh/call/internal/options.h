#pragma once

// The command line of vesh-call:
//
//   vesh-call [options] PLUGIN [CONFIG] [METHOD] PATH [--next [options] [METHOD] PATH]...
//   vesh-call --probe [options] PLUGIN [CONFIG]

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/host/response.h"

namespace call {

// Exit statuses, one per kind of outcome.
inline constexpr int kExitOk = 0;         // every answer 1xx to 3xx
inline constexpr int kExitHttpError = 1;  // an answer 400 or above
inline constexpr int kExitUsage = 2;      // the command line is wrong
inline constexpr int kExitTransport = 3;  // the plugin could not be run or failed to answer

// One request as given on the command line.
struct CallRequest {
  std::string Method;  // empty: GET, POST when there is data, PUT for an upload
  std::string Target;
  host::Fields Headers;
  // Each -d argument as given: text, "@FILE" or "@-" (standard input).
  std::vector<std::string> Data;
  // The -T argument: a file (or "-", standard input) sent as a stream.
  std::string Upload{};
  bool MethodOption = false;  // Method came from -X
};

// The bound on the bytes of -d data in one request, by default.
inline constexpr std::size_t kDefaultMaxData = std::size_t{64} << 20;

struct Options {
  std::string Plugin;
  std::string Config;
  std::string LogPath;
  std::vector<std::string> Environment;  // NAME=value
  std::string Directory;
  // One per --next segment, at least one unless Probe is set.
  std::vector<CallRequest> Requests;
  bool Include = false;
  bool Verbose = false;
  bool Help = false;
  int Repeat = 0;  // 0: a plain call; N: a load run of N rounds
  int Pipeline = 1;
  int Processes = 1;                     // plugin processes; above 1, a host::PluginPool
  std::chrono::milliseconds Timeout{0};  // each request's deadline; 0: none
  std::size_t MaxData = kDefaultMaxData;
  // The bound on an answer held whole (in load runs and over a pool; other
  // answers are printed as they arrive); 0: none.
  std::size_t MaxBody = host::ResponseLimits{}.MaxBodyBytes;
  bool NoBuffer = false;  // write each piece of a body at once
  bool Probe = false;     // the handshake at start, its report printed
};

// Reads the arguments after the program name. Options may stand anywhere in
// a segment, as "-H value", "-Hvalue", "--header value" or
// "--header=value"; "--" ends the options. In the first segment the last
// positional word is PATH (it starts with "/", or is "*"); the word right
// before PATH is METHOD when it is written in capitals (an upper-case
// letter, then upper-case letters, digits, "-" and "_"), and the word after
// PLUGIN is CONFIG otherwise: a word that looks like a path, a number or an
// option is never a METHOD. -X gives a METHOD in any spelling. Fails with a
// message for the user (the caller adds the hint to --help): an unknown
// option, a missing value, a bad number, a header without a colon, a
// missing or misplaced PATH, too many words, a METHOD given twice, -d
// together with -T. With --probe the first segment may be PLUGIN [CONFIG]
// alone, with no request: two words there are PLUGIN and CONFIG, whatever
// the second looks like. With -h or --help nothing else is checked.
base::Result<Options> parseArgs(std::span<const std::string> args);

// The --help text.
std::string helpText();

}  // namespace call
