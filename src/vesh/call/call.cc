#include "vesh/call/internal/call.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <string_view>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"
#include "vesh/host/host.h"

namespace call {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxDataFile = std::size_t{1} << 30;

void print(int fd, std::string_view text) { (void)base::WriteAll(fd, text, "write"); }

void complain(std::string_view message) {
  print(STDERR_FILENO, "vesh-call: " + std::string(message) + "\n");
}

// "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n", with `prefix` before each line
// and `end` after it.
std::string head(int minor, int status, std::string_view reason, const host::Fields& fields,
                 std::string_view prefix, std::string_view end) {
  std::string out = base::Sprintf("%sHTTP/1.%d %03d %s%s", {prefix, minor, status, reason, end});
  for (const host::Field& f : fields)
    out += std::string(prefix) + f.Name + ": " + f.Value + std::string(end);
  // The empty line that ends the head, without a blank behind "<".
  const std::size_t blank = prefix.find_last_not_of(' ');
  return out + std::string(prefix.substr(0, blank == std::string_view::npos ? 0 : blank + 1)) +
         std::string(end);
}

std::string answerHead(const host::Response& res, std::string_view prefix, std::string_view end) {
  std::string out;
  for (const host::Interim& i : res.Interims) {
    out += head(res.MinorVersion, i.Status, i.Reason, i.Headers, prefix, end);
  }
  return out + head(res.MinorVersion, res.Status, res.Reason, res.Headers, prefix, end);
}

// The request head as sent, each line behind "> ".
std::string requestHead(const host::Request& req, std::string_view id) {
  std::string wire = host::EncodeRequestHead(req, id).value;
  std::string out;
  for (std::size_t start = 0; start + 2 < wire.size();) {
    const std::size_t end = wire.find("\r\n", start);
    out += "> " + wire.substr(start, end - start) + "\n";
    start = end + 2;
  }
  return out + ">\n";
}

host::PluginOptions pluginOptions(const Options& o) {
  host::PluginOptions p;
  p.Executable = o.Plugin;
  p.ConfigPath = o.Config;
  p.LogPath = o.LogPath;
  p.Environment = o.Environment;
  p.WorkingDirectory = o.Directory;
  p.RequestTimeout = o.Timeout;
  if (o.Verbose) {
    p.OnStderrLine = [](std::string_view line) { print(STDERR_FILENO, std::string(line) + "\n"); };
  }
  return p;
}

struct Tally {
  int exit = kExitOk;
  std::map<int, long> statuses;
  std::vector<double> latenciesMs;

  void add(const host::Response& res) {
    ++statuses[res.Status];
    if (res.Status >= 400) exit = std::max(exit, kExitHttpError);
  }
};

// Sends `rounds` times the requests, at most `window` in flight, and hands
// each answer to `onAnswer` in order. Stops at the first failure.
template <typename OnAnswer>
base::Error exchange(host::Plugin& plugin, const std::vector<host::Request>& requests, int rounds,
                     int window, bool verbose, Tally& tally, OnAnswer onAnswer) {
  const std::size_t total = requests.size() * static_cast<std::size_t>(rounds);
  std::deque<Clock::time_point> sentAt;
  std::size_t sent = 0;
  for (std::size_t received = 0; received < total; ++received) {
    while (sent < total && sent - received < static_cast<std::size_t>(window)) {
      const host::Request& req = requests[sent % requests.size()];
      // Taken before Send: a request to an idle plugin goes out inside it.
      sentAt.push_back(Clock::now());
      auto [id, err] = plugin.Send(req);
      if (err) return err;
      if (verbose) print(STDERR_FILENO, requestHead(req, id));
      ++sent;
    }
    auto [res, err] = plugin.Receive();
    if (err) return err;
    tally.latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - sentAt.front()).count());
    sentAt.pop_front();
    tally.add(res);
    if (verbose) print(STDERR_FILENO, answerHead(res, "< ", "\n"));
    onAnswer(res);
  }
  return {};
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// 20000 requests in 0.734 s: 27247.3 requests/s (pipeline 64)
// latency ms: min 0.021 p50 1.912 p90 2.310 p99 3.104 max 4.001
// status 200: 20000
std::string summary(Tally& tally, double seconds, int pipeline) {
  std::vector<double>& l = tally.latenciesMs;
  std::sort(l.begin(), l.end());
  std::string out =
      base::Sprintf("%d requests in %.3f s: %.1f requests/s (pipeline %d)\n",
                    {l.size(), seconds, static_cast<double>(l.size()) / seconds, pipeline});
  base::Appendf(out, "latency ms: min %.3f p50 %.3f p90 %.3f p99 %.3f max %.3f\n",
                {percentile(l, 0), percentile(l, 50), percentile(l, 90), percentile(l, 99),
                 l.empty() ? 0.0 : l.back()});
  for (const auto& [status, count] : tally.statuses)
    base::Appendf(out, "status %d: %d\n", {status, count});
  return out;
}

}  // namespace

base::Result<std::vector<host::Request>> buildRequests(const Options& options) {
  std::size_t fromStdin = 0;
  for (const CallRequest& call : options.Requests) fromStdin += std::ranges::count(call.Data, "@-");
  if (fromStdin > 1) return {{}, base::Error("-d @- can be used once")};
  std::vector<host::Request> out;
  for (const CallRequest& call : options.Requests) {
    host::Request r;
    r.Target = call.Target;
    r.Headers = call.Headers;
    for (const std::string& d : call.Data) {
      if (!r.Body.empty()) r.Body += '&';
      if (!d.starts_with('@')) {
        r.Body += d;
        continue;
      }
      auto [bytes, err] = base::ReadFile(d == "@-" ? "/dev/stdin" : d.substr(1), kMaxDataFile);
      if (err) return {{}, err};
      r.Body += bytes;
    }
    r.Method = !call.Method.empty() ? call.Method : call.Data.empty() ? "GET" : "POST";
    out.push_back(std::move(r));
  }
  return {std::move(out), {}};
}

int run(const Options& options) {
  auto [requests, dataErr] = buildRequests(options);
  if (dataErr) {
    complain(dataErr.message());
    return kExitUsage;
  }
  host::Plugin plugin(pluginOptions(options));
  if (base::Error err = plugin.Start()) {
    complain(err.message());
    return kExitTransport;
  }
  if (options.Verbose)
    print(STDERR_FILENO, base::Sprintf("* started %s, pid %d\n", {options.Plugin, plugin.Pid()}));

  Tally tally;
  const bool load = options.Repeat > 0;
  const Clock::time_point start = Clock::now();
  const base::Error err = exchange(plugin, requests, load ? options.Repeat : 1, options.Pipeline,
                                   options.Verbose, tally, [&](const host::Response& res) {
                                     if (load) return;
                                     if (options.Include)
                                       print(STDOUT_FILENO, answerHead(res, "", "\r\n"));
                                     print(STDOUT_FILENO, res.Body);
                                   });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (err) {
    complain(err.message());
    tally.exit = kExitTransport;
  } else if (load) {
    print(STDOUT_FILENO, summary(tally, seconds, options.Pipeline));
  }
  const host::ExitStatus status = plugin.Stop();
  if (options.Verbose) print(STDERR_FILENO, "* plugin " + status.Describe() + "\n");
  return tally.exit;
}

}  // namespace call
