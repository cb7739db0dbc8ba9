#include "vesh/call/internal/call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"
#include "vesh/host/host.h"
#include "vesh/host/pool.h"

namespace call {
namespace {

using Clock = std::chrono::steady_clock;

void print(int fd, std::string_view text) { (void)base::WriteAll(fd, text, "write"); }

// The signal that asks vesh-call to stop (0: none yet), and the pipe that
// wakes the host library's waits for it.
volatile std::sig_atomic_t gStopSignal = 0;
int gWakeFd = -1;

extern "C" void onStopSignal(int signal) {
  const int saved = errno;
  gStopSignal = signal;
  const char byte = 1;
  if (gWakeFd >= 0) (void)!::write(gWakeFd, &byte, 1);
  errno = saved;
}

// SIGINT, SIGTERM and SIGHUP caught while a plugin runs, so that it is
// stopped before vesh-call goes: in a process group of its own, the plugin
// hears nothing of the terminal's signals. Without SA_RESTART, so that a
// read of standard input (-T -) gives up too.
class StopSignals {
 public:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

  StopSignals() {
    auto [pipe, err] = base::MakePipe(base::Blocking::kNonBlocking);
    pipe_ = std::move(pipe);
    gWakeFd = pipe_.write.get();
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &action, &saved_[i]);
    }
  }
  ~StopSignals() { Restore(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void Restore() {
    if (restored_) return;
    restored_ = true;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &saved_[i], nullptr);
    }
    gWakeFd = -1;
  }
  int fd() const { return pipe_.read.get(); }
  static int caught() { return gStopSignal; }

 private:
  base::Pipe pipe_;
  struct sigaction saved_[std::size(kSignals)]{};
  bool restored_ = false;
};

// A file or standard input sent as a request body while it is read (-T).
// A read that a stop signal interrupts fails, so that the request is given
// up; a descriptor in non-blocking mode is waited on.
class UploadStream final : public base::InputStream {
 public:
  UploadStream(base::UniqueFd owned, int fd, std::string name)
      : owned_(std::move(owned)), fd_(fd), name_(std::move(name)) {}

  base::Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<std::size_t>(n), {}};
      if (n == 0) return {0, base::EndOfInput()};
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLIN, 0};
        (void)::poll(&p, 1, -1);
      } else if (errno != EINTR) {
        return {0, base::ErrnoError("read " + name_, errno)};
      }
      if (StopSignals::caught() != 0) return {0, base::Error("read " + name_ + ": interrupted")};
    }
  }

 private:
  base::UniqueFd owned_;
  int fd_;
  std::string name_;
};

// The bytes of -d @FILE or @- (`path` "-"), at most `maxBytes` of them. A
// named pipe or a terminal is read until its end, like a file.
base::Result<std::string> readData(const std::string& path, std::size_t maxBytes) {
  if (path == "-") return base::ReadFd(STDIN_FILENO, maxBytes, "standard input");
  // A terminal is read, never made the controlling one.
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return {"", base::ErrnoError("open " + path, errno)};
  return base::ReadFd(file.get(), maxBytes, path);
}

// The stream of -T, and its length when it is a regular file (sent with
// Content-Length; a pipe's or a terminal's goes in chunks).
base::Error openUpload(const std::string& path, host::Request& r) {
  base::UniqueFd file;
  int fd = STDIN_FILENO;
  if (path != "-") {
    file = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) return base::ErrnoError("open " + path, errno);
    fd = file.get();
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);  // standard input may be read in part
    r.BodyLength = static_cast<std::uint64_t>(st.st_size - std::max<off_t>(at, 0));
  }
  r.BodyStream =
      std::make_shared<UploadStream>(std::move(file), fd, path == "-" ? "standard input" : path);
  return {};
}

// Standard output for bodies printed while they arrive: gathered into
// blocks of 64 KiB (one write each, as a pipe takes them best), or written
// piece by piece for -N. Either way memory stays one block, whatever the
// size of the body.
class BodyPrinter {
 public:
  explicit BodyPrinter(bool unbuffered) : unbuffered_(unbuffered) {}
  ~BodyPrinter() { (void)Flush(); }
  BodyPrinter(const BodyPrinter&) = delete;
  BodyPrinter& operator=(const BodyPrinter&) = delete;

  base::Error Write(std::string_view bytes) {
    if (unbuffered_ || buf_.size() + bytes.size() > kBlock) {
      if (base::Error err = Flush()) return err;
    }
    if (unbuffered_ || bytes.size() >= kBlock) return put(bytes);
    buf_.append(bytes);
    return {};
  }
  base::Error Flush() {
    if (buf_.empty()) return {};
    base::Error err = put(buf_);
    buf_.clear();
    return err;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  static base::Error put(std::string_view bytes) {
    return base::WriteAll(STDOUT_FILENO, bytes, "write standard output").err;
  }
  bool unbuffered_;
  std::string buf_;
};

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
  p.Limits.MaxBodyBytes = o.MaxBody == 0 ? SIZE_MAX : o.MaxBody;
  if (o.Verbose) {
    p.OnStderrLine = [](std::string_view line) { print(STDERR_FILENO, std::string(line) + "\n"); };
    // * restart 1: plugin ./p: it ended its stream after the answer to GET /x; exited with status 0
    // * started ./p, pid 4242
    p.OnRestart = [plugin = o.Plugin](const host::RestartReport& r) {
      print(STDERR_FILENO, base::Sprintf("* restart %d: %s\n* started %s, pid %d\n",
                                         {r.Count, r.Cause, plugin, r.NewPid}));
    };
  }
  return p;
}

// The handshake's report, a "name: value" line each; limits the plugin did
// not report are left out:
//   protocol: 1
//   name: kv-plugin
//   features: streaming-answers, streaming-requests, trailers, deadlines
//   max-body-bytes: 8388608
std::string probeReport(const host::PluginReport& r) {
  if (r.Protocol == 0) return "protocol: 0 (the plugin predates the handshake)\n";
  std::string out = base::Sprintf("protocol: %d\nname: %s\nversion: %s\nlibrary: %s\nfeatures: ",
                                  {r.Protocol, r.Name, r.Version, r.Library});
  for (std::size_t i = 0; i < r.Features.size(); ++i) {
    out += (i == 0 ? "" : ", ") + r.Features[i];
  }
  out += "\n";
  const host::PluginLimits& l = r.Limits;
  const std::pair<std::string_view, std::int64_t> limits[] = {
      {"max-header-bytes", l.MaxHeaderBytes},
      {"max-body-bytes", l.MaxBodyBytes},
      {"max-drain-bytes", l.MaxDrainBytes},
      {"max-request-timeout-ms", l.MaxRequestTimeoutMs},
      {"default-request-timeout-ms", l.DefaultRequestTimeoutMs},
      {"shutdown-grace-ms", l.ShutdownGraceMs},
  };
  for (const auto& [name, value] : limits) {
    if (value >= 0) out += base::Sprintf("%s: %d\n", {name, value});
  }
  return out;
}

struct Tally {
  bool verbose = false;
  int exit = kExitOk;
  std::map<int, long> statuses;
  std::vector<double> latenciesMs;

  void add(const host::Response& res) {
    ++statuses[res.Status];
    if (res.Status >= 400) exit = std::max(exit, kExitHttpError);
  }
};

// A plugin that fails in the middle of a streamed answer says so in its
// error trailer: the body printed is incomplete, which the exit status must
// not hide.
void reportStreamFailure(const host::Response& res, Tally& tally) {
  const std::string_view failed = host::FieldValue(res.Trailers, "Ostrevan-Plugin-Error-Code");
  if (failed.empty()) return;
  complain("the answer failed after its head: " + std::string(failed));
  tally.exit = std::max(tally.exit, kExitTransport);
}

// The plugin the requests go to: one process, or with --processes a pool
// of them, behind the calls vesh-call makes.
class Client {
 public:
  Client(const host::PluginOptions& options, int processes) {
    if (processes <= 1) {
      plugin_ = std::make_unique<host::Plugin>(options);
      return;
    }
    host::PoolOptions o;
    o.Plugin = options;
    o.Processes = processes;
    // * restart 1 of process 2: plugin ./p: ...
    if (options.OnRestart) {
      o.OnRestart = [plugin = options.Executable](int index, const host::RestartReport& r) {
        print(STDERR_FILENO, base::Sprintf("* restart %d of process %d: %s\n* started %s, pid %d\n",
                                           {r.Count, index + 1, r.Cause, plugin, r.NewPid}));
      };
    }
    pool_ = std::make_unique<host::PluginPool>(std::move(o));
  }

  bool pooled() const { return pool_ != nullptr; }
  base::Error Start() { return plugin_ ? plugin_->Start() : pool_->Start(); }
  base::Result<std::string> Send(const host::Request& r) {
    return plugin_ ? plugin_->Send(r) : pool_->Send(r);
  }
  base::Result<host::Response> Receive() { return plugin_ ? plugin_->Receive() : pool_->Receive(); }
  bool Cancel(std::string_view id) { return plugin_ ? plugin_->Cancel(id) : pool_->Cancel(id); }
  std::optional<host::PluginReport> Report() {
    return plugin_ ? plugin_->Report() : pool_->Report();
  }
  // "pid 4242", "pids 4242, 4243"
  std::string Pids() {
    if (plugin_) return base::Sprintf("pid %d", {plugin_->Pid()});
    std::string out = "pids ";
    for (pid_t pid : pool_->Pids()) base::Appendf(out, out.size() > 5 ? ", %d" : "%d", {pid});
    return out;
  }
  // How it ended, a "* plugin ..." line for each process.
  std::string Stop() {
    if (plugin_) return "* plugin " + plugin_->Stop().Describe() + "\n";
    std::string out;
    const std::vector<host::ExitStatus> ended = pool_->Stop();
    for (std::size_t i = 0; i < ended.size(); ++i) {
      base::Appendf(out, "* plugin process %d: %s\n", {i + 1, ended[i].Describe()});
    }
    return out;
  }

 private:
  std::unique_ptr<host::Plugin> plugin_;
  std::unique_ptr<host::PluginPool> pool_;
};

// Sends `rounds` times the requests, at most `window` in flight, and hands
// each answer to `onAnswer` in order. Stops at the first failure; the ids
// of the requests still in flight are then in `inFlight`.
template <typename OnAnswer>
base::Error exchange(Client& client, const std::vector<host::Request>& requests, int rounds,
                     int window, Tally& tally, std::deque<std::string>& inFlight,
                     OnAnswer onAnswer) {
  const std::size_t total = requests.size() * static_cast<std::size_t>(rounds);
  std::deque<Clock::time_point> sentAt;
  std::size_t sent = 0;
  for (std::size_t received = 0; received < total; ++received) {
    while (sent < total && sent - received < static_cast<std::size_t>(window)) {
      const host::Request& req = requests[sent % requests.size()];
      // Taken before Send: a request to an idle plugin goes out inside it.
      sentAt.push_back(Clock::now());
      auto [id, err] = client.Send(req);
      if (err) return err;
      inFlight.push_back(id);
      if (tally.verbose) print(STDERR_FILENO, requestHead(req, id));
      ++sent;
    }
    auto [res, err] = client.Receive();
    if (err) return err;
    inFlight.pop_front();
    tally.latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - sentAt.front()).count());
    sentAt.pop_front();
    tally.add(res);
    if (base::Error printErr = onAnswer(res)) return printErr;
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

// Cancels the requests in flight after a stop signal (the plugin is told
// when it offers it, and has the stop sequence's grace to answer), stops the
// plugin and ends vesh-call by that signal, so that a shell sees how it
// ended.
int endBySignal(Client& client, const std::deque<std::string>& inFlight, StopSignals& signals,
                bool verbose) {
  const int signal = StopSignals::caught();
  int cancelled = 0;
  for (const std::string& id : inFlight) cancelled += client.Cancel(id) ? 1 : 0;
  if (verbose) {
    const char* abbrev = ::sigabbrev_np(signal);
    if (cancelled > 0) {
      print(STDERR_FILENO, base::Sprintf("* cancelled %d request(s) in flight\n", {cancelled}));
    }
    print(STDERR_FILENO, base::Sprintf("* interrupted by SIG%s: stopping the plugin\n",
                                       {abbrev != nullptr ? abbrev : "?"}));
  }
  const std::string ended = client.Stop();
  if (verbose) print(STDERR_FILENO, ended);
  signals.Restore();
  ::raise(signal);
  return 128 + signal;  // when the signal is blocked
}

// "< X-Status: failed\n" per trailer field.
std::string trailerLines(const host::Fields& trailers) {
  std::string out;
  for (const host::Field& f : trailers) out += "< " + f.Name + ": " + f.Value + "\n";
  return out;
}

// Each answer's head and body go to `out` while they arrive: the host
// holds none of the body, so no answer is too large to print.
void printWhileArriving(std::vector<host::Request>& requests, const Options& options,
                        BodyPrinter& out) {
  for (host::Request& r : requests) {
    r.OnAnswerHead = [&options, &out](const host::Response& head) {
      if (options.Verbose) print(STDERR_FILENO, answerHead(head, "< ", "\n"));
      if (!options.Include) return base::Error();
      return out.Write(answerHead(head, "", "\r\n"));
    };
    r.OnAnswerBytes = [&out](std::string_view bytes) { return out.Write(bytes); };
  }
}

}  // namespace

base::Result<std::vector<host::Request>> buildRequests(const Options& options) {
  std::size_t dataFromStdin = 0, uploadFromStdin = 0;
  for (const CallRequest& call : options.Requests) {
    dataFromStdin += std::ranges::count(call.Data, "@-");
    uploadFromStdin += call.Upload == "-" ? 1 : 0;
    if (!call.Upload.empty() && options.Repeat > 0) {
      return {{}, base::Error("-T sends its file once: not with --repeat")};
    }
  }
  if (dataFromStdin > 1) return {{}, base::Error("-d @- can be used once")};
  if (dataFromStdin + uploadFromStdin > 1) {
    return {{}, base::Error("standard input can be read once (-d @- or -T -)")};
  }
  std::vector<host::Request> out;
  for (const CallRequest& call : options.Requests) {
    host::Request r;
    r.Target = call.Target;
    r.Headers = call.Headers;
    r.Timeout = options.Timeout;
    for (const std::string& d : call.Data) {
      if (!r.Body.empty()) r.Body += '&';
      if (!d.starts_with('@')) {
        r.Body += d;
        continue;
      }
      // The bound holds for the whole body, and is checked while reading.
      const std::size_t room = options.MaxData - std::min(options.MaxData, r.Body.size());
      auto [bytes, err] = readData(d.substr(1), room);
      if (err.kind() == base::ErrorKind::kTooLarge) {
        return {{},
                base::Errorf("-d %s: the request's data is over %d bytes (see --max-data)",
                             {d, options.MaxData})};
      }
      if (err) return {{}, err};
      r.Body += bytes;
    }
    if (r.Body.size() > options.MaxData) {
      return {
          {},
          base::Errorf("the request's data is over %d bytes (see --max-data)", {options.MaxData})};
    }
    if (!call.Upload.empty()) {
      if (base::Error err = openUpload(call.Upload, r)) return {{}, err};
    }
    r.Method = !call.Method.empty()   ? call.Method
               : !call.Upload.empty() ? "PUT"
               : call.Data.empty()    ? "GET"
                                      : "POST";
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
  // Outlives the plugin, whose requests write to it.
  BodyPrinter out(options.NoBuffer);
  const bool load = options.Repeat > 0;
  // A pool reads each process's answers while it waits for any of them:
  // they are printed whole, in order, once received.
  const bool whole = !load && options.Processes > 1;
  if (!load && !whole) printWhileArriving(requests, options, out);
  StopSignals signals;
  host::PluginOptions pluginSetup = pluginOptions(options);
  pluginSetup.InterruptFd = signals.fd();
  pluginSetup.Probe.Enabled = options.Probe;
  if (options.Timeout.count() > 0) pluginSetup.Probe.Timeout = options.Timeout;
  Client plugin(pluginSetup, options.Processes);
  std::deque<std::string> inFlight;
  if (base::Error err = plugin.Start()) {
    if (StopSignals::caught() != 0) return endBySignal(plugin, inFlight, signals, options.Verbose);
    complain(err.message());
    return kExitTransport;
  }
  if (options.Verbose)
    print(STDERR_FILENO, base::Sprintf("* started %s, %s\n", {options.Plugin, plugin.Pids()}));
  if (const auto report = plugin.Report()) print(STDOUT_FILENO, probeReport(*report));
  if (requests.empty()) {
    const std::string ended = plugin.Stop();
    if (options.Verbose) print(STDERR_FILENO, ended);
    return kExitOk;
  }

  Tally tally;
  tally.verbose = options.Verbose;
  const Clock::time_point start = Clock::now();
  const base::Error err = exchange(plugin, requests, load ? options.Repeat : 1, options.Pipeline,
                                   tally, inFlight, [&](const host::Response& res) {
                                     if (options.Verbose && (load || whole)) {
                                       print(STDERR_FILENO, answerHead(res, "< ", "\n"));
                                     }
                                     if (whole) {
                                       if (options.Include) {
                                         if (base::Error e = out.Write(answerHead(res, "", "\r\n")))
                                           return e;
                                       }
                                       if (base::Error e = out.Write(res.Body)) return e;
                                     }
                                     if (options.Verbose && !res.Trailers.empty()) {
                                       print(STDERR_FILENO, trailerLines(res.Trailers));
                                     }
                                     base::Error flushed = out.Flush();
                                     reportStreamFailure(res, tally);
                                     return flushed;
                                   });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (StopSignals::caught() != 0) return endBySignal(plugin, inFlight, signals, options.Verbose);
  if (err) {
    complain(err.message());
    tally.exit = kExitTransport;
  } else if (load) {
    print(STDOUT_FILENO, summary(tally, seconds, options.Pipeline));
  }
  const std::string ended = plugin.Stop();
  if (options.Verbose) print(STDERR_FILENO, ended);
  if (StopSignals::caught() != 0) return endBySignal(plugin, {}, signals, false);
  return tally.exit;
}

}  // namespace call
