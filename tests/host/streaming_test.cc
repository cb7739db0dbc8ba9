// Bodies streamed both ways through the host library, against the test
// plugin's hand-written answers (chunked, slow, with trailers, cut short):
// request bodies from a stream with and without a length, answers handed to
// callbacks or read as a stream while they arrive.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_fixture.h"
#include "support/streams.h"
#include "vesh/base/stream.h"
#include "vesh/host/host.h"

namespace host {
namespace {

using ::testing::HasSubstr;

using namespace hosttest;

class StreamingTest : public HostTest {};

std::string fnv1a(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// What /chunks/{count}?size=N sends: chunk i repeats 'a' + i % 26.
std::string chunksBody(int count, std::size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) out.append(size, static_cast<char>('a' + i % 26));
  return out;
}

// What /big/{bytes} sends.
std::string bigBody(std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + i % (1 << 20) % 26);
  return out;
}

// A request whose answer goes to callbacks that record what they get.
struct Recorder {
  std::vector<std::string> events;  // "head 200", then each piece of the body
  std::string body;
  Request request(std::string target) {
    Request r = get(std::move(target));
    r.OnAnswerHead = [this](const Response& head) {
      events.push_back("head " + std::to_string(head.Status));
      return base::Error();
    };
    r.OnAnswerBytes = [this](std::string_view bytes) {
      events.emplace_back(bytes);
      body += bytes;
      return base::Error();
    };
    return r;
  }
};

Request streamed(std::string target) {
  Request r = get(std::move(target));
  r.StreamAnswer = true;
  return r;
}

// Reads the stream to its end or first error.
base::Result<std::string> readAll(AnswerStream& stream) {
  std::string out;
  std::string buf(7000, '\0');  // not a divisor of the pieces the plugin writes
  for (;;) {
    auto [n, err] = stream.Read(buf);
    out.append(buf.data(), n);
    if (err.IsEndOfInput()) return {out, {}};
    if (err) return {out, err};
  }
}

// Both ways of taking an answer's body as it arrives see every byte in
// order, the trailer, and no bound for buffered answers; the process
// serves on after each.
TEST_F(StreamingTest, AnswersArriveWholeWithTrailersAndNoBodyBound) {
  PluginOptions o = testPlugin();
  o.Limits.MaxBodyBytes = 1000;  // a buffered answer this large would fail
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  const struct {
    std::string target, body;
    Fields trailers;
  } cases[] = {
      {"/chunks/40?size=5000&trailer=X-Status:done", chunksBody(40, 5000), {{"X-Status", "done"}}},
      {"/big/3000000", bigBody(3'000'000), {}},
      {"/chunks/0?trailer=X-Empty:1", "", {{"X-Empty", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder rec;
    auto [res, err] = plugin.RoundTrip(rec.request(c.target));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Status, 200);
    EXPECT_TRUE(res.Body.empty());
    EXPECT_EQ(res.Trailers, c.trailers);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.front(), "head 200");
    EXPECT_EQ(rec.body.size(), c.body.size());
    EXPECT_TRUE(rec.body == c.body);

    auto [sres, serr] = plugin.RoundTrip(streamed(c.target));
    ASSERT_FALSE(serr) << serr.message();
    ASSERT_NE(sres.BodyStream, nullptr);
    EXPECT_EQ(sres.Status, 200);
    auto [bytes, rerr] = readAll(*sres.BodyStream);
    EXPECT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(bytes.size(), c.body.size());
    EXPECT_TRUE(bytes == c.body);
    EXPECT_EQ(sres.BodyStream->Trailers(), c.trailers);

    auto [ok, okErr] = plugin.RoundTrip(get("/ok"));
    EXPECT_FALSE(okErr) << okErr.message();
    EXPECT_EQ(ok.Body, "alive " + std::to_string(plugin.Pid()));
  }
}

// A slow plugin's chunks reach the caller one by one, not at the end.
TEST_F(StreamingTest, EachChunkArrivesBeforeTheNextIsWritten) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  auto [res, err] = plugin.RoundTrip(streamed("/chunks/3?size=16&every=150"));
  ASSERT_FALSE(err) << err.message();
  std::string buf(4096, '\0');
  for (int i = 0; i < 3; ++i) {
    auto [n, rerr] = res.BodyStream->Read(buf);
    ASSERT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(buf.substr(0, n), std::string(16, static_cast<char>('a' + i)));
  }
  EXPECT_TRUE(res.BodyStream->Read(buf).err.IsEndOfInput());

  Recorder rec;
  ASSERT_FALSE(plugin.RoundTrip(rec.request("/chunks/3?size=16&every=150")).err);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"head 200", std::string(16, 'a'),
                                                  std::string(16, 'b'), std::string(16, 'c')}));
}

// An answer cut short, a deadline that passes while the body comes, and a
// stop: the bytes before are delivered, then the error; never a clean end.
TEST_F(StreamingTest, AnswerThatDoesNotEndFailsAfterTheBytesBeforeIt) {
  PluginOptions o = testPlugin();
  o.DeadlineGrace = 1000ms;  // the late rest of the answer comes within it
  o.Restart.Restart = RestartPolicy::When::kOnFailure;
  o.Restart.FirstDelay = 1ms;
  const struct {
    std::string name, target;
    std::chrono::milliseconds timeout;
    bool stop;
    std::string err;
    base::ErrorKind kind;
  } cases[] = {
      {"cut", "/chunks/2?size=10&cut", 0ms, false, "answer to GET /chunks/2?size=10&cut cut short",
       base::ErrorKind::kGeneric},
      {"deadline", "/chunks/3?size=10&every=400", 600ms, false, "did not end within 600 ms",
       base::ErrorKind::kDeadline},
      {"stopped", "/chunks/5?size=10&every=400", 0ms, true, "stopped by the host",
       base::ErrorKind::kGeneric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin(o);
    ASSERT_FALSE(plugin.Start());
    Request r = streamed(c.target);
    r.Timeout = c.timeout;
    auto [res, err] = plugin.RoundTrip(r);
    ASSERT_FALSE(err) << err.message();
    std::string buf(4096, '\0');
    auto [n, first] = res.BodyStream->Read(buf);
    ASSERT_FALSE(first) << first.message();
    if (c.stop) plugin.Stop();
    auto [rest, rerr] = readAll(*res.BodyStream);
    EXPECT_EQ((buf.substr(0, n) + rest).substr(0, 10), std::string(10, 'a'));
    EXPECT_THAT(rerr.message(), HasSubstr(c.err));
    EXPECT_EQ(rerr.kind(), c.kind);
    if (!c.stop) {  // the plugin serves on, or a new one after the failure
      EXPECT_EQ(plugin.RoundTrip(get("/ok")).value.Status, 200);
    }

    Recorder rec;
    if (c.stop) continue;
    Request cb = rec.request(c.target);
    cb.Timeout = c.timeout;
    auto [cres, cerr] = plugin.RoundTrip(cb);
    EXPECT_THAT(cerr.message(), c.kind == base::ErrorKind::kDeadline
                                    ? HasSubstr("no answer to GET " + c.target + " within 600 ms")
                                    : HasSubstr(c.err));
    const std::size_t seen = rec.events.size();
    EXPECT_GE(seen, 2u);  // the head and the first chunk came before the error
    EXPECT_EQ(plugin.RoundTrip(get("/ok")).value.Status, 200);
    EXPECT_EQ(rec.events.size(), seen) << "a callback ran after its request had failed";
  }
}

// A caller that moves on to the next answer gives up the rest of a
// streamed one, however much of it is still in the pipe.
TEST_F(StreamingTest, ReceivingTheNextAnswerDropsTheRestOfAStreamedOne) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Send(streamed("/big/8000000")).err);
  ASSERT_FALSE(plugin.Send(get("/ok")).err);
  auto [res, err] = plugin.Receive();
  ASSERT_FALSE(err) << err.message();
  auto [ok, okErr] = plugin.Receive();
  ASSERT_FALSE(okErr) << okErr.message();
  EXPECT_EQ(ok.Body, "alive " + std::to_string(plugin.Pid()));
  auto [bytes, rerr] = readAll(*res.BodyStream);
  EXPECT_LT(bytes.size(), 8'000'000u);
  EXPECT_THAT(rerr.message(), HasSubstr("the rest of the answer to GET /big/8000000 was dropped"));
}

// A failing callback gives up its answer alone.
TEST_F(StreamingTest, CallbackErrorFailsThatAnswerOnly) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  Request r = get("/big/2000000");
  int calls = 0;
  r.OnAnswerBytes = [&calls](std::string_view) {
    ++calls;
    return base::Error("disk full");
  };
  EXPECT_EQ(plugin.RoundTrip(r).err.message(), "disk full");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(plugin.RoundTrip(get("/ok")).value.Status, 200);
}

// Request bodies from a stream: chunked without a length, as they are with
// one; a stream shorter than its length fails the request.
TEST_F(StreamingTest, BodyStreamsGoOutWithOrWithoutALength) {
  const std::string body = bigBody(700'000);
  const struct {
    std::string name;
    std::optional<std::uint64_t> length;
    std::string source;
    std::string want, err;
  } cases[] = {
      {"chunked", std::nullopt, body, std::to_string(body.size()) + " " + fnv1a(body), ""},
      {"with its length", body.size(), body, std::to_string(body.size()) + " " + fnv1a(body), ""},
      {"empty with its length", 0, "", "0 " + fnv1a(""), ""},
      {"shorter than its length", 10, "12345", "",
       "request body for PUT /hash failed: its stream ended 5 bytes before its length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin(testPlugin());
    ASSERT_FALSE(plugin.Start());
    Request r{"PUT",
              "/hash",
              {},
              "",
              std::make_shared<testsupport::ScriptedSource>(
                  testsupport::ScriptedSource::Bytes(c.source, 50'000))};
    r.BodyLength = c.length;
    auto [res, err] = plugin.RoundTrip(r);
    if (!c.err.empty()) {
      EXPECT_THAT(err.message(), HasSubstr(c.err));
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Body, c.want);
  }
}

}  // namespace
}  // namespace host
