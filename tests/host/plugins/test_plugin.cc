// A plugin for the host's tests, built on the protocol server's own
// operations (ReceiveRequest, SendResponse) and misbehaving on request:
//
//   /ok                 200 "alive <pid>", framed by Content-Length
//   /plain              200 with the path as body and no length: the body
//                       runs to the end of the stream
//   /interim            100 Continue first, then 200 "after interim"
//   /wrong-id           200 with the X-Request-Id given in "X-Answer-As"
//   /env/{name}         the value of an environment variable, "(unset)"
//   /cwd, /args         the working folder; arguments 1 and 2 as "a|b"
//   /flood              reads the body, writing as much to standard error
//                       meanwhile, answers "<bytes> <fnv-1a hex>"
//   /early              answers at once without reading the body, then exits
//   /crash              a line on standard error, then SIGSEGV
//   /crash/mid-answer   half an answer, then SIGSEGV
//   /hang               a line on standard error, then waits forever; with
//                       TEST_PLUGIN_IGNORE_TERM set it also ignores SIGTERM
//   /garbage/{kind}     writes bytes that are no answer, then reads its
//                       input to the end
//   /close-output       closes standard output, then reads its input to
//                       the end and exits 0
//   /sleep/{ms}         sleeps that long whatever happens (no deadline, no
//                       end of input stops it; SIGTERM does, unless
//                       TEST_PLUGIN_IGNORE_TERM is set), then 200 "slept <ms>";
//                       with ?pid, "slept <ms> in <pid>"
//   /header/{name}      the value of a request header, "(none)"
//   /after-input-end    reads its input to the end, then answers and exits 0
//   /fork               starts a child of its own that sleeps for good
//                       (holding the standard streams), answers its pid
//   /stop-reading       answers, then never reads its input again
//   /hash               reads the body to its end, answers "<bytes> <fnv-1a hex>"
//   /big/{bytes}        that many bytes ('a' to 'z' over and over), framed by
//                       Content-Length and written in pieces of 1 MiB
//   /chunks/{count}     a chunked answer written by hand: `count` chunks of
//                       size=N bytes (default 16; chunk i repeats the letter
//                       'a' + i % 26), each written at once, every=MS apart;
//                       trailer=NAME:VALUE adds a trailer field; cut ends the
//                       process after the chunks, without the last chunk
//   POST /.vesh/cancel  in-band cancellation as a plugin that serves one
//                       request at a time sees it: the target is answered
//                       already, 200 {"state":"done"}; counted, and told on
//                       standard error ("test_plugin: cancel <id>")
//   /cancels            "<cancels seen> <the last one's Vesh-Cancel>"
//   OPTIONS *           the handshake, when TEST_PLUGIN_FEATURES is set (its
//                       features, comma-separated); else 404, as a plugin
//                       from before the handshake
//
// Exit statuses: 0 at the end of input, 2 when a request cannot be read,
// 1 when an answer cannot be written.
//
// TEST_PLUGIN_STDERR_BYTES=N writes N bytes of lines to standard error
// before the first request is read.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/base/fd_stream.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"

namespace {

std::string gConfigArg, gLogArg;

void writeOut(int fd, std::string_view bytes) { (void)base::WriteAll(fd, bytes, "write"); }

void floodStderr(std::size_t bytes) {
  std::string line = "flood: " + std::string(72, 'x') + "\n";
  for (std::size_t done = 0; done < bytes; done += line.size()) writeOut(STDERR_FILENO, line);
}

[[noreturn]] void crash(std::string_view why) {
  writeOut(STDERR_FILENO, "test_plugin: crashing: " + std::string(why) + "\n");
  // The sanitizers catch SIGSEGV to report it; the test wants the signal.
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::abort();
}

[[noreturn]] void drainInputAndExit() {
  char buf[4096];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  std::exit(0);
}

std::shared_ptr<protocol::Response> answer(protocol::ResponseStatus status, std::string body,
                                           bool withLength = true) {
  auto res = std::make_shared<protocol::Response>();
  res->Status = status;
  res->Headers.SetKeyValue("Content-Type", "text/plain");
  if (withLength) res->Headers.SetKeyValue("Content-Length", std::to_string(body.size()));
  res->Body = std::make_shared<base::StringInputStream>(std::move(body));
  return res;
}

// Reads the body in pieces and writes as much to standard error as it has
// read, so a host that fills standard input without draining standard error
// stalls.
std::string hashBody(base::InputStream& body, bool flood) {
  std::uint64_t hash = 1469598103934665603ull;
  std::uint64_t total = 0;
  std::uint64_t owed = 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto [n, err] = body.Read(buf);
    for (std::size_t i = 0; i < n; ++i) {
      hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    }
    total += n;
    owed += n;
    if (err) break;
    if (flood && owed >= buf.size()) {
      floodStderr(owed);
      owed = 0;
    }
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(total) + " " + hex;
}

void garbage(std::string_view kind) {
  if (kind == "text") writeOut(STDOUT_FILENO, "this is no answer\n");
  if (kind == "no-newline") writeOut(STDOUT_FILENO, "garbage");
  if (kind == "bad-header") writeOut(STDOUT_FILENO, "HTTP/1.1 200 OK\r\nX-Bad\x01: 1\r\n\r\n");
  if (kind == "bad-length") {
    writeOut(STDOUT_FILENO, "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n");
  }
  if (kind == "endless-header") {
    // A header line that never ends: only a bound on the header block stops it.
    writeOut(STDOUT_FILENO, "HTTP/1.1 200 OK\r\nX-Pad: ");
    const std::string pad(64 * 1024, 'p');
    while (!base::WriteAll(STDOUT_FILENO, pad, "write").err) {
    }
  }
  drainInputAndExit();
}

// Sleeps the whole time, through signals that do not end the process.
void sleepFor(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0) {
  }
}

// The value of `name` in the query of `target` ("/x?a=1&cut"): "" for a
// name without a value, nullopt when it is absent.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::string_view item = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    const std::size_t eq = item.find('=');
    if (item.substr(0, eq) != name) continue;
    return std::string(eq == std::string_view::npos ? "" : item.substr(eq + 1));
  }
  return std::nullopt;
}

long queryNumber(std::string_view target, std::string_view name, long otherwise) {
  const auto value = queryValue(target, name);
  return value ? std::strtol(value->c_str(), nullptr, 10) : otherwise;
}

void writeBig(std::string_view id, std::uint64_t bytes) {
  writeOut(STDOUT_FILENO, "HTTP/1.1 200 OK\r\nX-Request-Id: " + std::string(id) +
                              "\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n");
  std::string piece(1 << 20, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  for (std::uint64_t done = 0; done < bytes; done += piece.size()) {
    const std::uint64_t n = std::min<std::uint64_t>(piece.size(), bytes - done);
    writeOut(STDOUT_FILENO, std::string_view(piece).substr(0, static_cast<std::size_t>(n)));
  }
}

// "HTTP/1.1 200 OK ... Transfer-Encoding: chunked", then "10\r\naaaa...\r\n"
// per chunk, then "0\r\nX-Status: failed\r\n\r\n" with a trailer.
void writeChunks(std::string_view id, std::string_view target, long count) {
  const long size = queryNumber(target, "size", 16);
  const long every = queryNumber(target, "every", 0);
  writeOut(STDOUT_FILENO, "HTTP/1.1 200 OK\r\nX-Request-Id: " + std::string(id) +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n");
  char line[32];
  // One buffer for every chunk: a fresh one each time would keep the
  // freed ones in ASan's quarantine, and the plugin's memory would grow
  // with the answer in the sanitizer build.
  std::string chunk;
  for (long i = 0; i < count; ++i) {
    if (i > 0 && every > 0) sleepFor(every);
    std::snprintf(line, sizeof line, "%lx\r\n", size);
    chunk.assign(line).append(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
    writeOut(STDOUT_FILENO, chunk.append("\r\n"));
  }
  if (queryValue(target, "cut")) std::exit(0);
  const auto trailer = queryValue(target, "trailer");
  std::string end = "0\r\n";
  if (trailer) {
    const std::size_t colon = trailer->find(':');
    end += trailer->substr(0, colon) + ": " + trailer->substr(colon + 1) + "\r\n";
  }
  writeOut(STDOUT_FILENO, end + "\r\n");
}

[[noreturn]] void pauseForGood() {
  for (;;) ::pause();
}

void ignoreTermOnRequest() {
  if (std::getenv("TEST_PLUGIN_IGNORE_TERM") != nullptr) ::signal(SIGTERM, SIG_IGN);
}

using Answer = std::shared_ptr<protocol::Response>;

int gCancels = 0;
std::string gLastCancel;

Answer handshake() {
  const char* features = std::getenv("TEST_PLUGIN_FEATURES");
  if (features == nullptr) return answer(protocol::PathNotFound, "no route *");
  std::string list;
  for (std::string_view rest = features; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    list += (list.empty() ? "\"" : ",\"") + std::string(rest.substr(0, comma)) + "\"";
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  auto res =
      answer(protocol::Ok, R"({"name":"test-plugin","version":"1.0.0","features":[)" + list + "]}");
  res->Headers.SetKeyValue("Content-Type", "application/json");
  res->Headers.SetKeyValue("Vesh-Protocol", "1");
  return res;
}

Answer route(protocol::Request& req, http::serverHTTP& server) {
  const std::string path = req.Path.substr(0, req.Path.find('?'));
  if (path == "*") return handshake();
  if (path == "/.vesh/cancel") {
    ++gCancels;
    gLastCancel = req.Headers.GetKeyValue("Vesh-Cancel");
    writeOut(STDERR_FILENO, "test_plugin: cancel " + gLastCancel + "\n");
    auto res = answer(protocol::Ok, R"({"state":"done"})");
    res->Headers.SetKeyValue("Content-Type", "application/json");
    return res;
  }
  if (path == "/cancels") return answer(protocol::Ok, std::to_string(gCancels) + " " + gLastCancel);
  if (path == "/ok") return answer(protocol::Ok, "alive " + std::to_string(::getpid()));
  if (path == "/plain") return answer(protocol::Ok, path, false);
  if (path == "/interim") {
    protocol::Response interim;
    interim.Status = 100;
    interim.TransactionID = req.Headers.GetKeyValue("X-Request-Id");
    (void)server.SendResponse(interim);
    return answer(protocol::Ok, "after interim");
  }
  if (path == "/wrong-id") {
    auto res = answer(protocol::Ok, "mine");
    res->TransactionID = req.Headers.GetKeyValue("X-Answer-As");
    return res;
  }
  if (path.starts_with("/env/")) {
    const char* value = std::getenv(path.substr(5).c_str());
    return answer(protocol::Ok, value != nullptr ? value : "(unset)");
  }
  if (path == "/cwd") {
    char buf[4096];
    return answer(protocol::Ok, ::getcwd(buf, sizeof buf) != nullptr ? buf : "(unknown)");
  }
  if (path == "/args") return answer(protocol::Ok, gConfigArg + "|" + gLogArg);
  if (path == "/flood") return answer(protocol::Ok, hashBody(*req.Body, true));
  if (path == "/hash") return answer(protocol::Ok, hashBody(*req.Body, false));
  const std::string id = req.Headers.GetKeyValue("X-Request-Id");
  if (path.starts_with("/big/")) {
    writeBig(id, std::strtoull(path.c_str() + 5, nullptr, 10));
    return nullptr;
  }
  if (path.starts_with("/chunks/")) {
    writeChunks(id, req.Path, std::strtol(path.c_str() + 8, nullptr, 10));
    return nullptr;
  }
  if (path == "/early") {
    (void)server.SendResponse(*answer(protocol::Ok, "early"));
    std::exit(0);
  }
  if (path == "/crash") crash(path);
  if (path == "/crash/mid-answer") {
    writeOut(STDOUT_FILENO, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhal");
    crash(path);
  }
  if (path == "/hang") {
    ignoreTermOnRequest();
    writeOut(STDERR_FILENO, "test_plugin: hanging\n");
    pauseForGood();
  }
  if (path.starts_with("/sleep/")) {
    ignoreTermOnRequest();
    const long ms = std::strtol(path.c_str() + 7, nullptr, 10);
    writeOut(STDERR_FILENO, "test_plugin: sleeping " + std::to_string(ms) + " ms\n");
    sleepFor(ms);
    const std::string in = queryValue(req.Path, "pid") ? " in " + std::to_string(::getpid()) : "";
    return answer(protocol::Ok, "slept " + std::to_string(ms) + in);
  }
  if (path.starts_with("/header/")) {
    const std::string value = req.Headers.GetKeyValue(path.substr(8));
    return answer(protocol::Ok, value.empty() ? "(none)" : value);
  }
  if (path == "/after-input-end") {
    writeOut(STDERR_FILENO, "test_plugin: waiting for the end of input\n");
    char buf[4096];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    auto res = answer(protocol::Ok, "input ended");
    res->TransactionID = req.Headers.GetKeyValue("X-Request-Id");
    if (server.SendResponse(*res)) std::exit(1);
    std::exit(0);
  }
  if (path == "/fork") {
    const pid_t child = ::fork();
    if (child == 0) pauseForGood();
    return answer(protocol::Ok, std::to_string(child));
  }
  if (path == "/stop-reading") {
    auto res = answer(protocol::Ok, "reading no more");
    res->TransactionID = req.Headers.GetKeyValue("X-Request-Id");
    (void)server.SendResponse(*res);
    writeOut(STDERR_FILENO, "test_plugin: reading no more\n");
    pauseForGood();
  }
  if (path.starts_with("/garbage/")) garbage(path.substr(9));
  if (path == "/close-output") {
    ::close(STDOUT_FILENO);
    writeOut(STDERR_FILENO, "test_plugin: closed my output\n");
    drainInputAndExit();
  }
  return answer(protocol::PathNotFound, "no route " + path);
}

}  // namespace

int main(int argc, char** argv) {
  gConfigArg = argc > 1 ? argv[1] : "";
  gLogArg = argc > 2 ? argv[2] : "";
  if (const char* bytes = std::getenv("TEST_PLUGIN_STDERR_BYTES")) {
    floodStderr(std::strtoull(bytes, nullptr, 10));
  }
  http::serverHTTP server(std::make_shared<base::FdInputStream>(STDIN_FILENO),
                          std::make_shared<base::FdOutputStream>(STDOUT_FILENO));
  for (;;) {
    auto [req, err] = server.ReceiveRequest();
    if (err.IsEndOfInput()) return 0;
    if (err) {
      writeOut(STDERR_FILENO, "test_plugin: " + err.message() + "\n");
      return 2;
    }
    Answer res = route(*req, server);
    // The body must be read to its end before the next request.
    (void)base::ReadAll(*req->Body);
    if (res == nullptr) continue;  // answered by hand
    res->TransactionID =
        res->TransactionID.empty() ? req->Headers.GetKeyValue("X-Request-Id") : res->TransactionID;
    if (base::Error sendErr = server.SendResponse(*res)) return 1;
  }
}
