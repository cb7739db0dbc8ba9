// Our side of the peer benchmark (run.py beside this file): the host library
// calls echo-plugin's "POST /echo/{id}" the way the Node clients call their
// servers, and prints what run.py needs as one JSON line. With --side floor
// the minimal C client (../host_call_floor.c) makes the same calls instead,
// one at a time, without checking the answers.
//
//   peers-echo-host --side host|floor --body BYTES --in-flight N
//       [--seconds S] [--warmup S] [--plugin PATH --config PATH]
//       [--pipe-bytes N]   (PluginOptions::PipeBytes; 0: the system's default)
//
//   {"calls":41234,"seconds":2.0003,"client_cpu_s":0.91,"server_cpu_ticks":88,
//    "server_peak_rss_kib":4212,"first_answer_s":0.0061}
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host_call_floor.h"
#include "vesh/host/host.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string side = "host";
  std::size_t body = 64;
  std::size_t inFlight = 1;
  double seconds = 2.0;
  double warmup = 0.5;
  std::string plugin = ECHO_PLUGIN;
  std::string config = ECHO_CONFIG;
  std::optional<std::size_t> pipeBytes;
};

// What one run measured; CPU and memory of the server as /proc shows them.
struct Figures {
  std::size_t calls = 0;
  double seconds = 0;
  double clientCpu = 0;
  long serverCpuTicks = 0;
  long serverPeakRssKib = 0;
  double firstAnswer = 0;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "peers-echo-host: %s\n", why.c_str());
  std::exit(1);
}

template <typename T>
T number(std::string_view key, std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    fail(std::string(key) + " takes a number, not \"" + std::string(text) + "\"");
  }
  return value;
}

Options parseOptions(int argc, char** argv) {
  if (argc % 2 == 0) fail("options come in pairs: --name value");
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string_view value = argv[i + 1];
    if (key == "--side") {
      o.side = value;
    } else if (key == "--body") {
      o.body = number<std::size_t>(key, value);
    } else if (key == "--in-flight") {
      o.inFlight = number<std::size_t>(key, value);
    } else if (key == "--seconds") {
      o.seconds = number<double>(key, value);
    } else if (key == "--warmup") {
      o.warmup = number<double>(key, value);
    } else if (key == "--plugin") {
      o.plugin = value;
    } else if (key == "--config") {
      o.config = value;
    } else if (key == "--pipe-bytes") {
      o.pipeBytes = number<std::size_t>(key, value);
    } else {
      fail("unknown option " + std::string(key));
    }
  }
  if (o.side != "host" && o.side != "floor") fail("--side is host or floor");
  if (o.inFlight == 0) fail("--in-flight must be at least 1");
  if (o.side == "floor" && o.inFlight != 1) fail("the floor runs one call at a time");
  return o;
}

// The bodies the calls carry in turn: 67 of them (more than the calls in
// flight, so an answer to another call never passes the check), printable,
// each different from its first byte on. bench_common.js builds the same.
std::vector<std::string> makeBodies(std::size_t size) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::string> bodies(67);
  for (std::size_t k = 0; k < bodies.size(); ++k) {
    bodies[k].resize(size);
    for (std::size_t j = 0; j < size; ++j) {
      bodies[k][j] = kAlphabet[(j * 7 + k * 13 + (j >> 6)) % kAlphabet.size()];
    }
  }
  return bodies;
}

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of the whole process, in clock ticks.
long processCpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

long peakRssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  fail("no VmHWM for process " + std::to_string(pid));
}

// Keeps up to `window` calls in flight until `seconds` have passed, then
// waits for the rest; returns the calls answered. `send(k)` starts call k,
// `receive(k)` waits for the oldest answer and checks it against call k.
std::size_t callFor(double seconds, std::size_t window,
                    const std::function<void(std::size_t)>& send,
                    const std::function<void(std::size_t)>& receive) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::size_t sent = 0, received = 0;
  bool open = true;
  while (open || received < sent) {
    while (open && sent - received < window) send(sent++);
    receive(received++);
    open = Clock::now() < end;
  }
  return received;
}

// Times the calls of `window` in flight after a warm-up; the server is
// `pid`, which has answered once already.
Figures measure(const Options& o, pid_t pid, const std::function<void(std::size_t)>& send,
                const std::function<void(std::size_t)>& receive) {
  callFor(o.warmup, o.inFlight, send, receive);
  Figures f;
  const long serverBefore = processCpuTicks(pid);
  const double clientBefore = selfCpuSeconds();
  const Clock::time_point start = Clock::now();
  f.calls = callFor(o.seconds, o.inFlight, send, receive);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.clientCpu = selfCpuSeconds() - clientBefore;
  f.serverCpuTicks = processCpuTicks(pid) - serverBefore;
  f.serverPeakRssKib = peakRssKib(pid);
  return f;
}

Figures runHost(const Options& o) {
  const std::vector<std::string> bodies = makeBodies(o.body);
  std::vector<host::Request> requests;
  for (const std::string& body : bodies) requests.push_back({"POST", "/echo/1", {}, body, nullptr});
  host::PluginOptions po;
  po.Executable = o.plugin;
  po.ConfigPath = o.config;
  if (o.pipeBytes) po.PipeBytes = *o.pipeBytes;
  host::Plugin plugin(po);
  const auto check = [&](std::size_t k, const base::Result<host::Response>& r) {
    if (r.err) fail("call " + std::to_string(k) + ": " + r.err.message());
    if (r.value.Status != 200 || r.value.Body != bodies[k % bodies.size()]) {
      fail("call " + std::to_string(k) + ": wrong answer, status " +
           std::to_string(r.value.Status));
    }
  };

  const Clock::time_point spawn = Clock::now();
  if (base::Error err = plugin.Start()) fail(err.message());
  check(0, plugin.RoundTrip(requests[0]));
  const double firstAnswer = std::chrono::duration<double>(Clock::now() - spawn).count();

  Figures f;
  if (o.inFlight == 1) {
    // One at a time is what RoundTrip is for.
    f = measure(
        o, plugin.Pid(), [](std::size_t) {},
        [&](std::size_t k) { check(k, plugin.RoundTrip(requests[k % requests.size()])); });
  } else {
    f = measure(
        o, plugin.Pid(),
        [&](std::size_t k) {
          if (auto r = plugin.Send(requests[k % requests.size()]); r.err) fail(r.err.message());
        },
        [&](std::size_t k) { check(k, plugin.Receive()); });
  }
  f.firstAnswer = firstAnswer;
  plugin.Stop();
  return f;
}

// The bytes the host sends for a call, with an id of the same length.
std::string floorRequest(const std::string& body) {
  return "POST /echo/1 HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: 0123456789abcdef-000001\r\n"
         "TE: trailers\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

Figures runFloor(const Options& o) {
  const std::string request = floorRequest(makeBodies(o.body)[0]);
  floor_client c{};
  const auto call = [&](std::size_t) {
    if (floor_exchange(&c, request.data(), request.size(), 1) != 0) fail("C client failed");
  };
  const Clock::time_point spawn = Clock::now();
  if (floor_start(&c, o.plugin.c_str(), o.config.c_str()) != 0) fail("cannot start " + o.plugin);
  call(0);
  const double firstAnswer = std::chrono::duration<double>(Clock::now() - spawn).count();
  Figures f = measure(
      o, c.pid, [](std::size_t) {}, call);
  f.firstAnswer = firstAnswer;
  floor_stop(&c);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // As a host agent does: a plugin that has gone shows up as a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  const Options o = parseOptions(argc, argv);
  const Figures f = o.side == "host" ? runHost(o) : runFloor(o);
  std::printf(
      "{\"calls\":%zu,\"seconds\":%.6f,\"client_cpu_s\":%.6f,\"server_cpu_ticks\":%ld,"
      "\"server_peak_rss_kib\":%ld,\"first_answer_s\":%.6f}\n",
      f.calls, f.seconds, f.clientCpu, f.serverCpuTicks, f.serverPeakRssKib, f.firstAnswer);
  return 0;
}
