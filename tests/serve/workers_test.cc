// The serving loop with workers: answers in order, serial routes as
// barriers, the in-flight bound, cancelling, stops and throws.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/pipe.h"
#include "vesh/base/fd_stream.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/lifecycle.h"
#include "vesh/serve/responses.h"
#include "vesh/serve/serve.h"
#include "vesh/serve/stop_aware_input.h"

namespace {

using protocol::Concurrency;
using protocol::Request;
using protocol::Route;
using serve::HandlerResult;

// `extra` is spliced in just before the blank line that ends the head, so it must hold whole
// header lines, with "\r\n" after the last one too. The result has no body, and requests can be
// joined end to end to form a pipelined stream.
std::string request(std::string_view method, std::string_view path, std::string_view id,
                    std::string_view extra = "") {
  std::string wire = std::string(method) + " " + std::string(path) +
                     " HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: " + std::string(id) + "\r\n" +
                     std::string(extra);
  // States the empty body outright, so the bytes after the blank line belong to the next pipelined
  // request.
  if (method == "POST" || method == "PUT") wire += "Content-Length: 0\r\n";
  return wire + "\r\n";
}

std::string cancelOf(std::string_view id, std::string_view target) {
  // `id` names the cancel itself and `target` the request to stop: cancelOf("c1", "f") is a POST
  // with X-Request-Id c1 and Vesh-Cancel f, and it gets an answer of its own besides the one for
  // f.
  return request("POST", "/.vesh/cancel", id, "Vesh-Cancel: " + std::string(target) + "\r\n");
}

// Counts the handlers running at once and the most there ever were.
class Running {
 public:
  // Counts a handler from construction to destruction, so the count falls again however the
  // handler leaves, by a return or a throw.
  class Scope {
   public:
    explicit Scope(Running& r) : r_(r) {
      // Uses the value the increment returned, not a second load: two threads entering together
      // get different counts, such as 2 and 3, and the higher one is sure to be offered as the
      // peak.
      const int now = ++r_.now_;
      int peak = r_.peak_.load();
      // A failed exchange reloads `peak`, so the loop ends once the stored peak is at least `now`.
      // With a peak of 2 and threads holding 3 and 4, if the 4 lands first, the thread with 3
      // fails, sees 4 and stops, so the peak never goes down. A spurious failure just tries again.
      while (now > peak && !r_.peak_.compare_exchange_weak(peak, now)) {
      }
    }
    ~Scope() { --r_.now_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Running& r_;
  };
  int now() const { return now_.load(); }
  int peak() const { return peak_.load(); }

 private:
  std::atomic<int> now_{0};
  std::atomic<int> peak_{0};
};

// A gate handlers wait at until the test opens it (or a bound passes).
class Gate {
 public:
  // The gate stays open for good: a later wait() returns at once and a second open() changes
  // nothing. All waiters are woken, since several handlers may be parked here.
  void open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers a gate opened before the wait began as well as spurious wakeups. The
    // outcome is dropped: after 20 s the handler goes on as if the gate were open, so a stuck test
    // ends in failed expectations instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Until the request's stop token is requested, at most 20 s.
HandlerResult waitForStop(const Request& req) {
  // The stop comes back as an error with no response, and the loop picks the status: the tests
  // below expect 499 for a cancel and 503 for SIGTERM. If the sleep runs its full length the
  // answer is a 200, which none of them accepts.
  if (base::Error err = serve::SleepFor(req, std::chrono::seconds(20))) return {nullptr, err};
  return serve::TextResponse(protocol::Ok, "never stopped");
}

// Pipelined requests over routes of every mode, each sleeping 0-2 ms:
// every answer in order with its own identifier, serial requests alone.
TEST(Workers, PipelinedAnswersLeaveInOrderWhateverTheMode) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kRequests = 1000;  // the sanitizers' runtimes are slow
#else
  constexpr int kRequests = 10'000;
#endif
  Running running;
  std::atomic<int> serialAlone{0};
  std::atomic<int> serialBeside{0};
  // Builds one handler per concurrency mode. `mode` is copied into the inner lambda because the
  // parameter is gone by the time a request arrives; the counters are locals of the test and
  // outlive the harness's use of them.
  const auto handler = [&](Concurrency mode) {
    return [&, mode](Request& req) -> HandlerResult {
      const Running::Scope scope(running);
      // Under kSafeMethods only GET and POST are sent in this test, so POST is the one method
      // there that must run alone.
      const bool serial = mode == Concurrency::kSerial ||
                          (mode == Concurrency::kSafeMethods && req.Method == "POST");
      // The scope above has already counted this handler, so alone means exactly 1; 2 or more
      // means that another one was running when it started.
      if (serial) (running.now() == 1 ? serialAlone : serialBeside)++;
      const int us = std::stoi(req.PathParams->at("us"));
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      // Puts the identifier into the text as well as into the entry's own field, so that the two
      // can be compared once all entries are collected.
      logger::Get().Info(req.TransactionID, "slept %d us for %s", {us, req.TransactionID});
      return serve::TextResponse(protocol::Ok, req.Method + " " + req.TransactionID);
    };
  };
  Route serialRoute{"/s/{us}", handler(Concurrency::kSerial)};
  Route safeRoute{
      "/m/{us}", handler(Concurrency::kSafeMethods), {.Mode = Concurrency::kSafeMethods}};
  Route parallelRoute{"/p/{us}", handler(Concurrency::kParallel), {.Mode = Concurrency::kParallel}};
  serve::ServeOptions options;
  options.Workers = 4;
  serve::Harness h({&serialRoute, &safeRoute, &parallelRoute}, options);

  // The fixed seed gives the same draws on each run, so a failure can be repeated with the same
  // mix of requests, though not with the same thread timing.
  std::mt19937 random(23);
  std::string wire;
  std::vector<std::string> expected;
  int serialCount = 0;
  for (int i = 0; i < kRequests; ++i) {
    // 0 is the serial route, 1 the safe-methods route, 2 and 3 both the parallel one. About half
    // the requests are thus parallel, and about three in eight are serial: a quarter from kind 0
    // and half of kind 1.
    const int kind = static_cast<int>(random() % 4);
    const std::string_view method = (kind == 1 && random() % 2 == 0) ? "POST" : "GET";
    const std::string path = std::string(kind == 0   ? "/s/"
                                         : kind == 1 ? "/m/"
                                                     : "/p/") +
                             std::to_string(random() % 2001);
    // Must agree with the handler's own idea of `serial`, since the total is compared with what
    // the handlers counted.
    serialCount += kind == 0 || (kind == 1 && method == "POST") ? 1 : 0;
    const std::string id = "r" + std::to_string(i);
    wire += request(method, path, id);
    expected.push_back(std::string(method) + " " + id);
  }
  const serve::Exchange ex = h.Send(std::move(wire));
  EXPECT_FALSE(ex.ServeError) << ex.ServeError.message();
  EXPECT_FALSE(ex.WireError) << ex.WireError.message();
  // Fatal, because the loop below indexes the responses by the expected count.
  ASSERT_EQ(ex.Responses.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(ex.Responses[i].Status, 200) << i;
    ASSERT_EQ(ex.Responses[i].Body, expected[i]) << i;
    ASSERT_EQ(ex.Responses[i].Header("X-Request-Id"), "r" + std::to_string(i)) << i;
  }
  EXPECT_EQ(serialAlone.load(), serialCount);
  EXPECT_EQ(serialBeside.load(), 0);
  // Without this lower bound, a loop that ran everything one by one would pass all the other
  // checks. The upper bound of 4 is the number of workers.
  EXPECT_GT(running.peak(), 1);  // the others did run side by side
  EXPECT_LE(running.peak(), 4);
  // Each entry carries its own request's identifier, whatever thread wrote it.
  int entries = 0;
  for (const serve::LogEntry& e : h.Logs()) {
    // Skips entries that do not come from the handlers of this test.
    if (e.Message.find("slept") != 0) continue;
    ++entries;
    // The " for " before the identifier keeps one from matching the tail of another: a text ending
    // in " for r12" does not end in " for r2".
    EXPECT_TRUE(e.Message.ends_with(" for " + e.TransactionID)) << e.Message;
  }
  // One entry for each request: none lost and none written twice while several threads log.
  EXPECT_EQ(entries, kRequests);
}

// A PUT then a GET of one key: the GET sees the PUT unless both may run
// side by side.
TEST(Workers, SerialAndSafeMethodRoutesAreBarriers) {
  struct Case {
    Concurrency mode;
    bool getSeesPut;
  };
  const Case cases[] = {
      {Concurrency::kSerial, true},
      {Concurrency::kSafeMethods, true},
      {Concurrency::kParallel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The store and the gate are made anew for each case, so a value stored under one mode cannot
    // be seen by the GET of the next.
    std::mutex mu;
    std::map<std::string, std::string> store;
    Gate getRan;
    Route kv{"PUT,GET /kv/{key}",
             [&](Request& req) -> HandlerResult {
               const std::string& key = req.PathParams->at("key");
               // Only the parallel case may wait for the GET. Behind a barrier the GET cannot
               // start until the PUT has returned, so waiting there would last the gate's full 20
               // s.
               if (req.Method == "PUT") {
                 // Run beside the GET, the PUT lands only after it.
                 if (!c.getSeesPut) getRan.wait();
                 // In the barrier cases this holds the PUT back long enough that a GET let through
                 // too early would read "absent" and fail the test.
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 const std::lock_guard lock(mu);
                 store[key] = "stored";
                 return serve::EmptyResponse(protocol::StatusNoContent);
               }
               std::string value;
               {
                 const std::lock_guard lock(mu);
                 value = store.contains(key) ? store[key] : "absent";
               }
               // Opened only after the value was read, so the waiting PUT cannot store its own
               // first. In the barrier cases nobody waits here.
               getRan.open();
               return serve::TextResponse(protocol::Ok, value);
             },
             {.Mode = c.mode}};
    serve::ServeOptions options;
    // Two workers are needed for the parallel case: with one, the PUT would occupy it while
    // waiting for a GET that could not start.
    options.Workers = 2;
    serve::Harness h({&kv}, options);
    const serve::Exchange ex = h.Send(request("PUT", "/kv/a", "1") + request("GET", "/kv/a", "2"));
    ASSERT_EQ(ex.Responses.size(), 2u);
    EXPECT_EQ(ex.Responses[0].Status, 204);
    EXPECT_EQ(ex.Responses[1].Body, c.getSeesPut ? "stored" : "absent");
  }
}

// With 4 in flight, 100 slow requests: 4 handlers at most, and the loop
// stops reading, so that the host's writes into the pipe block.
TEST(Workers, AtMaxInFlightTheLoopStopsReading) {
  constexpr int kRequests = 100;
  Running running;
  Gate gate;
  Route slow{"/slow/{n}",
             [&](Request& req) -> HandlerResult {
               // Counted before the gate, so a handler parked at the gate is one of those running.
               const Running::Scope scope(running);
               gate.wait();
               return serve::TextResponse(protocol::Ok, req.PathParams->at("n"));
             },
             {.Mode = Concurrency::kParallel}};
  // One padding line is 2009 bytes, so 100 requests come to more than 200,000 bytes.
  const std::string padding = "X-Pad: " + std::string(2000, 'p') + "\r\n";
  std::string wire;
  for (int i = 0; i < kRequests; ++i) {
    wire += request("GET", "/slow/" + std::to_string(i), std::to_string(i), padding);
  }
  ASSERT_GT(wire.size(), 150'000u);  // well past a pipe's 64 KiB and the read buffer

  // A real pipe is used because its limited capacity is what makes a reader that has stopped
  // visible to the writer.
  auto [readEnd, writeEnd] = testsupport::NewPipe();
  auto out = std::make_shared<base::StringOutputStream>();
  http::serverHTTP server(std::make_shared<base::FdInputStream>(readEnd.get()), out);
  serve::ServeOptions options;
  options.Workers = 4;
  // Equal to the number of workers, so at the bound each request in flight has a handler of its
  // own and none waits in a queue.
  options.MaxInFlight = 4;
  options.StopOnSigterm = false;
  // Written by the loop's thread and read here only after the join, which orders the two accesses.
  base::Error served;
  std::thread loop([&] {
    protocol::Route* routes[] = {&slow};
    served = serve::Serve(server, routes, options);
  });

  // Write without blocking until the pipe is full: the loop reads no more.
  ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  std::size_t written = 0;
  bool blocked = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (written < wire.size() && std::chrono::steady_clock::now() < until) {
    // A non-blocking write may take only part of the bytes, so each attempt starts from what is
    // still unwritten.
    const ssize_t n = ::write(writeEnd.get(), wire.data() + written, wire.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN && running.now() == 4) {
      // Full while 4 handlers wait: give the loop a moment to read more.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      blocked = ::write(writeEnd.get(), wire.data() + written, wire.size() - written) < 0 &&
                errno == EAGAIN;
      if (blocked) break;
    } else {
      // The pipe may also fill before all 4 handlers have started. That proves nothing about the
      // bound yet, so the write is tried again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(blocked);
  EXPECT_LT(written, wire.size());
  // Has to come before the blocking write below: with the handlers still parked the loop would not
  // read, and the write would find no room until the gate's own bound passed.
  gate.open();
  // Clears O_NONBLOCK, so the rest of the bytes wait for room as the loop catches up. The flag
  // belongs to the write end alone; the loop's reads are not affected.
  ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, 0), 0);
  EXPECT_FALSE(base::WriteAll(writeEnd.get(), std::string_view(wire).substr(written), "write").err);
  // Closing the write end gives the loop its end of input. It must happen before the join, since
  // the loop would otherwise go on waiting for another request.
  base::UniqueFd closed = std::move(writeEnd);
  closed.reset();
  loop.join();
  EXPECT_FALSE(served) << served.message();
  EXPECT_EQ(running.peak(), 4);
  std::size_t pos = 0;
  for (int i = 0; i < kRequests; ++i) {  // in order
    // The blank line before the number ties the match to the start of a body, and each search
    // begins at the previous match, so the bodies have to appear in rising order.
    const std::string body = "\r\n\r\n" + std::to_string(i);
    pos = out->data().find(body, pos);
    ASSERT_NE(pos, std::string::npos) << i;
  }
}

// Hands out its parts in order, each once `before` (when set) has returned:
// the test decides what the loop has seen when the next bytes arrive.
class GatedSource : public base::InputStream {
 public:
  // `before` runs at most once, inside the Read that first reaches the part. A part with empty
  // bytes is skipped and its `before` is never called.
  struct Part {
    std::function<void()> before;
    std::string bytes;
  };
  explicit GatedSource(std::vector<Part> parts) : parts_(std::move(parts)) {}

  // Blocks the reader for as long as the part's `before` takes, which is how a test holds back the
  // next requests until the loop has reached a given state.
  base::Result<std::size_t> Read(std::span<char> buf) override {
    while (next_ < parts_.size() && parts_[next_].bytes.empty()) ++next_;
    // After the last part the input ends, as when a client closes its side, and the loop can
    // finish.
    if (next_ == parts_.size()) return {0, base::EndOfInput()};
    Part& p = parts_[next_];
    // Cleared before it is called, so a part handed out over several reads waits only on the
    // first: 200 bytes read through a 64-byte buffer take four reads and one wait.
    if (p.before) std::exchange(p.before, nullptr)();
    // One read never spans two parts, so no byte of the next part can slip past that part's own
    // `before`.
    const std::size_t n = std::min(buf.size(), p.bytes.size());
    std::memcpy(buf.data(), p.bytes.data(), n);
    // A part used up here stays in place with no bytes left; the next Read steps over it.
    p.bytes.erase(0, n);
    return {n, {}};
  }

 private:
  std::vector<Part> parts_;
  std::size_t next_ = 0;
};

// "<status> <body>" of each answer in `wire`, framed by Content-Length.
std::vector<std::string> answers(std::string_view wire) {
  std::vector<std::string> out;
  while (wire.starts_with("HTTP/1.1 ")) {
    const std::size_t headEnd = wire.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) break;
    const std::string_view head = wire.substr(0, headEnd);
    // The name with its colon and space is 16 characters, and the number is parsed up to the first
    // character that is not a digit, here the CR. An answer without the header, such as one with
    // no body, counts as length 0.
    const std::size_t at = head.find("Content-Length: ");
    const std::size_t length =
        at == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(at + 16)));
    // "HTTP/1.1 " is 9 characters, followed by the three digits of the status.
    const std::string status(head.substr(9, 3));
    const std::string_view body = wire.substr(headEnd + 4, length);
    // The body of a 499 is replaced by a fixed word, so the expected lists do not depend on its
    // wording.
    out.push_back(status + " " + (status == "499" ? "cancelled" : std::string(body)));
    // Clamped because a body cut short would ask for more than is left, and removing more than the
    // view holds is undefined.
    wire.remove_prefix(std::min(wire.size(), headEnd + 4 + length));
  }
  return out;
}

// Waits for `done` (at most 20 s), then a little longer, for the loop to see
// the handler's answer as finished.
void awaitThenSettle(const std::atomic<int>& count, int atLeast) {
  // Running out of time is not reported here: the reader simply goes on, and the expectations on
  // the answers show what is wrong.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count.load() < atLeast && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A cancel: its target answered 499 without running (queued) or stopped
// (running); its own answer after the target's.
TEST(Workers, CancelTable) {
  // What must have happened before a part's bytes reach the loop. kNone hands them over at once;
  // the others are turned into a wait on one of the handlers' counters further down.
  enum class Wait { kNone, kHoldRunning, kHoldAnswered, kFastAnswered };
  struct Part {
    Wait wait;
    std::string bytes;
  };
  struct Case {
    std::string name;
    std::size_t workers;
    std::vector<Part> parts;
    std::vector<std::string> answers;  // "<status> <body>" in order
    int fastRuns;                      // of /fast, the target that may never run
  };
  // Sent first in the cases with workers, so it holds the front slot and no later answer can leave
  // before its own. With a single worker it also keeps /fast queued.
  const std::string hold = request("GET", "/hold", "h");  // runs until cancelled
  const std::string fast = request("GET", "/fast", "f");
  const std::string stopped = "499 cancelled";
  // The state describes the target when the cancel was read. A second cancel of the same queued
  // request says "queued" again, since its 499 has not left yet.
  const std::string queued = R"(200 {"state":"queued"})";
  const std::string running = R"(200 {"state":"running"})";
  // Covers a target already answered and one that has finished but is held behind an earlier
  // answer. In neither case does the cancel alter the target's answer.
  const std::string done = R"(200 {"state":"done"})";
  const std::string unknown = R"(200 {"state":"unknown"})";
  // In the first case one worker runs /hold while /fast is queued; c1 cancels f and c2 cancels h.
  // The answers leave in request order: 499 for h, 499 for f, then "queued" and "running". In
  // "done but held", /fast has finished on the second worker behind /hold, so its 200 stands and
  // c1 reports "done". Without workers a request is answered before the next is taken up, so f is
  // already done when its cancel arrives.
  const std::vector<Case> cases = {
      {"queued",
       1,
       {{Wait::kNone, hold + fast},
        {Wait::kHoldRunning, cancelOf("c1", "f") + cancelOf("c2", "h")}},
       {stopped, stopped, queued, running},
       0},
      {"queued, twice",
       1,
       {{Wait::kNone, hold + fast},
        {Wait::kHoldRunning, cancelOf("c1", "f") + cancelOf("c2", "f") + cancelOf("c3", "h")}},
       {stopped, stopped, queued, queued, running},
       0},
      {"running, then again once answered",
       2,
       {{Wait::kNone, hold},
        {Wait::kHoldRunning, cancelOf("c1", "h")},
        {Wait::kHoldAnswered, cancelOf("c2", "h")}},
       {stopped, running, done},
       0},
      {"done but held",
       2,
       {{Wait::kNone, hold + fast},
        {Wait::kFastAnswered, cancelOf("c1", "f")},
        {Wait::kHoldRunning, cancelOf("c2", "h")}},
       {stopped, "200 fast", done, running},
       1},
      {"unknown",
       2,
       {{Wait::kNone, hold}, {Wait::kHoldRunning, cancelOf("c1", "nobody") + cancelOf("c2", "h")}},
       {stopped, unknown, running},
       0},
      {"without workers: done and written, or unknown",
       0,
       {{Wait::kNone, fast + cancelOf("c1", "f") + cancelOf("c2", "x")}},
       {"200 fast", done, unknown},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> holdRunning{0};
    std::atomic<int> holdAnswered{0};
    std::atomic<int> fastRuns{0};
    Route holdRoute{"GET /hold",
                    [&](Request& req) {
                      // Raised before the wait, so the source can release the cancel while this
                      // handler is still running.
                      ++holdRunning;
                      HandlerResult res = waitForStop(req);
                      ++holdAnswered;
                      return res;
                    },
                    {.Mode = Concurrency::kParallel}};
    Route fastRoute{"GET /fast",
                    [&](Request&) -> HandlerResult {
                      // Expected to stay 0 where the cancel finds /fast queued, which shows that
                      // it was dropped and not merely answered 499 after running.
                      ++fastRuns;
                      return serve::TextResponse(protocol::Ok, "fast");
                    },
                    {.Mode = Concurrency::kParallel}};
    std::vector<GatedSource::Part> parts;
    for (const Part& p : c.parts) {
      // Left empty for kNone, which GatedSource takes as no wait. The lambdas refer to this
      // iteration's counters, which outlive the call to Serve.
      std::function<void()> before;
      switch (p.wait) {
        case Wait::kNone: break;
        case Wait::kHoldRunning: before = [&] { awaitThenSettle(holdRunning, 1); }; break;
        case Wait::kHoldAnswered: before = [&] { awaitThenSettle(holdAnswered, 1); }; break;
        case Wait::kFastAnswered: before = [&] { awaitThenSettle(fastRuns, 1); }; break;
      }
      parts.push_back({std::move(before), p.bytes});
    }
    auto out = std::make_shared<base::StringOutputStream>();
    http::serverHTTP server(std::make_shared<GatedSource>(std::move(parts)), out);
    serve::ServeOptions options;
    options.Workers = c.workers;
    // Above the longest case, which has five requests. At the bound the loop would stop reading,
    // and a cancel behind the running /hold would not be seen in time.
    options.MaxInFlight = 8;
    options.StopOnSigterm = false;
    protocol::Route* routes[] = {&holdRoute, &fastRoute};
    // Runs on the test's own thread and returns once the source has ended and the answers are out,
    // so the output can be read without a lock.
    const base::Error err = serve::Serve(server, routes, options);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(answers(out->data()), c.answers) << out->data();
    EXPECT_EQ(fastRuns.load(), c.fastRuns);
  }
}

TEST(Workers, ACancelNamesOneRequest) {
  serve::Harness h(std::vector<Route*>{});
  // Sent without a Vesh-Cancel header, so there is no target to name. No route is registered: the
  // loop answers this path itself.
  auto [res, err] = h.Do("POST", "/.vesh/cancel");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, 400);
}

TEST(Workers, TheHandshakeListsParallelWithWorkers) {
  for (const std::size_t workers : {0, 2}) {
    SCOPED_TRACE(workers);
    serve::ServeOptions options;
    options.Workers = workers;
    options.Handshake = serve::HandshakeInfo{"p", "1"};
    serve::Harness h(std::vector<Route*>{}, options);
    protocol::Headers asks;
    asks.SetKeyValue("Vesh-Protocol", "1");
    auto [res, err] = h.Do("OPTIONS", "*", "", asks);
    ASSERT_FALSE(err) << err.message();
    // The closing bracket is part of the text searched for, so without workers the list has to end
    // at "cancel"; a trailing "parallel" would not match.
    EXPECT_NE(res.Body.find(workers > 0 ? R"("deadlines","cancel","parallel"])"
                                        : R"("deadlines","cancel"])"),
              std::string::npos)
        << res.Body;
  }
}

TEST(Workers, RoutesUnderTheLoopsOwnPrefixFailAtStart) {
  // A route without a method, one with a method and a pattern, and the bare prefix without its
  // final slash are all refused.
  for (const std::string path : {"/.vesh/cancel", "GET /.vesh/other/{x}", "/.vesh"}) {
    SCOPED_TRACE(path);
    Route r{path, [](Request&) { return serve::TextResponse(protocol::Ok, "mine"); }};
    serve::Harness h({&r});
    // A valid request is waiting, yet nothing is answered: the error comes before any request is
    // served.
    const serve::Exchange ex = h.Send(request("GET", "/health", "1"));
    EXPECT_NE(ex.ServeError.message().find("/.vesh/"), std::string::npos)
        << ex.ServeError.message();
    EXPECT_TRUE(ex.Responses.empty());
  }
  // Without the dot the path is outside the reserved prefix.
  Route fine{"/vesh/x", [](Request&) { return serve::TextResponse(protocol::Ok, "fine"); }};
  serve::Harness h({&fine});
  EXPECT_EQ(h.Do("GET", "/vesh/x").value.Body, "fine");
}

// A worker's handler that throws: a 500 in its slot, logged with its own
// identifier; the others are answered.
TEST(Workers, AThrowingHandlerGetsA500InItsSlot) {
  Route r{"/p/{what}",
          [](Request& req) -> HandlerResult {
            if (req.PathParams->at("what") == "throw") throw std::runtime_error("boom");
            // Lets the throwing request, on the other worker, finish ahead of the first one, so
            // its 500 has to wait for its turn.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return serve::TextResponse(protocol::Ok, req.PathParams->at("what"));
          },
          {.Mode = Concurrency::kParallel}};
  serve::ServeOptions options;
  options.Workers = 2;
  serve::Harness h({&r}, options);
  const serve::Exchange ex = h.Send(request("GET", "/p/a", "1") + request("GET", "/p/throw", "2") +
                                    request("GET", "/p/b", "3"));
  ASSERT_EQ(ex.Responses.size(), 3u);
  EXPECT_EQ(ex.Responses[0].Body, "a");
  EXPECT_EQ(ex.Responses[1].Status, 500);
  EXPECT_EQ(ex.Responses[1].Header("X-Request-Id"), "2");
  EXPECT_EQ(ex.Responses[2].Body, "b");
  bool logged = false;
  for (const serve::LogEntry& e : h.Logs()) {
    // Both must hold for the same entry: the exception's text and the identifier of the request
    // that threw.
    logged = logged || (e.TransactionID == "2" && e.Message.find("boom") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// Each request on a worker has its own stop: one's deadline stops it alone.
TEST(Workers, EachRequestHasItsOwnDeadline) {
  Route r{"GET /wait/{ms}",
          [](Request& req) -> HandlerResult {
            const std::chrono::milliseconds ms(std::stoi(req.PathParams->at("ms")));
            if (base::Error err = serve::SleepFor(req, ms)) return {nullptr, err};
            return serve::TextResponse(protocol::Ok, "slept");
          },
          {.Mode = Concurrency::kParallel}};
  serve::ServeOptions options;
  options.Workers = 2;
  options.StopOnSigterm = false;
  serve::Harness h({&r}, options);
  // The second request asks for 20 s but its timeout runs out long before, giving 504; the first
  // has no timeout and must still sleep its 300 ms in full.
  const serve::Exchange ex = h.Send(request("GET", "/wait/300", "long") +
                                    request("GET", "/wait/20000", "short", "Vesh-Timeout: 50\r\n"));
  ASSERT_EQ(ex.Responses.size(), 2u);
  EXPECT_EQ(ex.Responses[0].Body, "slept");
  EXPECT_EQ(ex.Responses[1].Status, 504);
}

// A streamed answer from a worker is produced only once the answers before
// it have left.
TEST(Workers, AStreamedAnswerIsProducedAtTheFront) {
  std::atomic<bool> slowAnswered{false};
  std::atomic<bool> producedAfter{false};
  Route slow{"GET /slow",
             [&](Request&) -> HandlerResult {
               std::this_thread::sleep_for(std::chrono::milliseconds(100));
               // Set before the answer is returned, so a body writer that runs after this answer
               // has left is sure to see it.
               slowAnswered = true;
               return serve::TextResponse(protocol::Ok, "slow");
             },
             {.Mode = Concurrency::kParallel}};
  Route stream{"GET /stream",
               [&](Request&) {
                 return serve::StreamResponse(protocol::Ok, "text/plain",
                                              [&](base::OutputStream& out) {
                                                // Runs when the body is produced, not when the
                                                // handler returns. The handler can be done while
                                                // /slow is still in its 100 ms sleep, and a body
                                                // produced at that moment would record false.
                                                producedAfter = slowAnswered.load();
                                                return out.Write("streamed");
                                              });
               },
               {.Mode = Concurrency::kParallel}};
  serve::ServeOptions options;
  options.Workers = 2;
  serve::Harness h({&slow, &stream}, options);
  const serve::Exchange ex = h.Send(request("GET", "/slow", "1") + request("GET", "/stream", "2"));
  ASSERT_EQ(ex.Responses.size(), 2u);
  EXPECT_EQ(ex.Responses[0].Body, "slow");
  EXPECT_EQ(ex.Responses[1].Body, "streamed");
  EXPECT_TRUE(producedAfter.load());
}

// An empty handler instead of SIGTERM's default action, which would end the whole test process if
// the signal arrived while the loop's own handling was not in place.
void ignoreSignal(int) {}

// SIGTERM with requests running on workers: each gets its stop, is answered
// 503, and the loop ends without an error.
TEST(Workers, SigtermDrainsTheWorkersThroughTheirTokens) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = ignoreSignal;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGTERM, &ignore, &saved);
  Running running;
  Route hold{"GET /hold/{n}",
             [&](Request& req) {
               const Running::Scope scope(running);
               return waitForStop(req);
             },
             {.Mode = Concurrency::kParallel}};
  auto [readEnd, writeEnd] = testsupport::NewPipe();
  std::string wire;
  for (int i = 0; i < 3; ++i) wire += request("GET", "/hold/" + std::to_string(i), "h");
  // Written before the loop starts, which works because three short requests fit into the pipe; a
  // larger amount would block with nobody reading.
  ASSERT_FALSE(base::WriteAll(writeEnd.get(), wire, "write").err);
  auto out = std::make_shared<base::StringOutputStream>();
  // The input stays open and silent after the three requests, so the read must be one that a stop
  // can interrupt.
  http::serverHTTP server(std::make_shared<serve::StopAwareFdInput>(readEnd.get()), out);
  serve::ServeOptions options;
  // One worker for each request, as the signal is sent only once all three handlers are running.
  // StopOnSigterm keeps its default here.
  options.Workers = 3;
  // Sends the signal even if the handlers never all start, so that Serve still ends. Being
  // declared after `running`, the thread is joined before that counter is destroyed.
  std::jthread killer([&running] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running.now() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(getpid(), SIGTERM);
  });
  // The write end stays open: only the signal ends the loop.
  protocol::Route* routes[] = {&hold};
  EXPECT_FALSE(serve::Serve(server, routes, options));
  // Puts back the earlier disposition, so that later tests in this process are not affected.
  sigaction(SIGTERM, &saved, nullptr);
  std::size_t answers = 0;
  for (std::size_t pos = 0; (pos = out->data().find("HTTP/1.1 503", pos)) != std::string::npos;
       ++pos) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << out->data();
}

// A cancel that asks to close is the stream's last request: the loop ends
// after its answer, though the input stays open, instead of reading on while
// the client waits for the end.
TEST(Workers, ACancelThatClosesEndsTheLoop) {
  // The sleep keeps this answer pending while the closing cancel is read, so the loop must still
  // deliver it before it ends.
  Route nap{"GET /nap",
            [](Request&) -> HandlerResult {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              return serve::TextResponse(protocol::Ok, "nap");
            },
            {.Mode = Concurrency::kParallel}};
  auto [readEnd, writeEnd] = testsupport::NewPipe();
  const std::string wire =
      request("GET", "/nap", "n1") +
      request("POST", "/.vesh/cancel", "c1", "Vesh-Cancel: gone\r\nConnection: close\r\n");
  ASSERT_FALSE(base::WriteAll(writeEnd.get(), wire, "write").err);
  auto out = std::make_shared<base::StringOutputStream>();
  http::serverHTTP server(std::make_shared<base::FdInputStream>(readEnd.get()), out);
  serve::ServeOptions options;
  options.Workers = 2;
  options.StopOnSigterm = false;
  // A future can be waited for with a time limit, which a thread's join cannot.
  std::promise<base::Error> served;
  std::thread loop([&] {
    protocol::Route* routes[] = {&nap};
    served.set_value(serve::Serve(server, routes, options));
  });
  auto result = served.get_future();
  const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  writeEnd.reset();  // ends a loop that read on, so that the test fails instead of hanging
  loop.join();
  EXPECT_TRUE(ended) << "the loop read on after a request that asked to close";
  EXPECT_FALSE(result.get());
  const std::string& data = out->data();
  // Matching from the blank line on finds the body and not the same letters in a header.
  const std::size_t napAt = data.find("\r\n\r\nnap");
  const std::size_t cancelAt = data.find("{\"state\":\"unknown\"}");
  ASSERT_NE(napAt, std::string::npos) << data;
  ASSERT_NE(cancelAt, std::string::npos) << data;
  EXPECT_LT(napAt, cancelAt);
  EXPECT_NE(data.find("Connection: close"), std::string::npos) << data;
}

}  // namespace
