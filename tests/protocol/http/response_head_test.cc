// The writer's two head builders side by side: the fast one must give the
// careful one's bytes and errors for every response, and hand over to it
// wherever a value needs cleaning.
#include "vesh/protocol/http/internal/response_head.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/response.h"
#include "vesh/protocol/protocol.h"

namespace {

using http::internal::HeadBuilder;
using http::internal::WriteResponseWith;

// A response as plain data, so that each builder gets a fresh copy.
struct Answer {
  // The default is used by no row in the table below, as each one names its status. The random
  // test also assigns one, so a bare Answer only needs to be a valid starting point.
  protocol::ResponseStatus status = protocol::Ok;
  // A list, not a map, so that a case can hold keys that differ only in case, and the random test
  // can draw the same key twice. AddValue then receives the values in this order.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  // Nothing and an empty string are different answers: the first leaves Response::Body null, the
  // second gives a stream that holds no bytes.
  std::optional<std::string> body;
  std::string txid = "t1";
};

// Makes a new response with a new body stream on each call. Writing reads the body from a stream,
// so a response already given to one builder can't serve as input for the other. AddValue runs
// once per value, so a key with an empty value list adds no header.
protocol::Response build(const Answer& answer) {
  protocol::Response res;
  res.Status = answer.status;
  for (const auto& [key, values] : answer.headers) {
    for (const std::string& v : values) res.Headers.AddValue(key, v);
  }
  if (answer.body) res.Body = std::make_shared<base::StringInputStream>(*answer.body);
  res.TransactionID = answer.txid;
  return res;
}

// What one builder left behind. The error is kept as text so that two runs compare with plain
// string equality, and a run that fails still shows the bytes it wrote before failing.
struct Written {
  std::string bytes;
  std::string err;
  // Taken from the writer's trace: true when the head came from the fast builder, false when the
  // careful one made it, whether asked for directly or reached by handing over.
  bool fast = false;
};

// Runs one builder over its own copy of the answer and its own output stream, so nothing carries
// over between the two runs that a caller compares except what the writer itself keeps.
Written write(HeadBuilder builder, const Answer& answer, const http::WriteOptions& options) {
  protocol::Response res = build(answer);
  base::StringOutputStream out;
  const http::internal::WriteTrace trace = WriteResponseWith(builder, res, out, options);
  return {out.data(), trace.err.message(), trace.fastHead};
}

// Writes `answer` with both builders and checks that they agree; returns
// whether the fast one built the head itself.
bool expectSameBytes(const Answer& answer, const http::WriteOptions& options) {
  const Written careful = write(HeadBuilder::kCareful, answer, options);
  const Written fast = write(HeadBuilder::kFast, answer, options);
  EXPECT_EQ(fast.bytes, careful.bytes);
  EXPECT_EQ(fast.err, careful.err);
  // A careful run that reported a fast head would mean the fast builder is being compared with
  // itself, and the two checks above would then prove nothing.
  EXPECT_FALSE(careful.fast);
  return fast.fast;
}

using H = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Holds each case to two things: equal output from both builders, and the expected choice of
// builder. The second matters because a fast builder that handed over too often would still give
// the right bytes, and only the last column of the table would show it.
TEST(ResponseHead, FastBuilderWritesTheCarefulBytesOrHandsOver) {
  const std::string body64(64, 'x');
  const std::string bigBody(5000, 'y');   // past the copy limit: a gathered write
  const std::string longValue(300, 'v');  // past the room first set aside
  H manyHeaders;
  for (int i = 0; i < 40; ++i) {
    // Counting from 100 gives the keys X-Header-100 to X-Header-139, which have one length and are
    // already in sorted order. The forty of them make the head outgrow what a usual response
    // needs.
    manyHeaders.push_back({"X-Header-" + std::to_string(100 + i), {"value-" + std::to_string(i)}});
  }
  const struct Case {
    const char* name;
    Answer answer;
    // Rows name just the options they change; the others keep the defaults of WriteOptions, so {}
    // stands for a plain write.
    http::WriteOptions options;
    bool fast;  // whether the fast builder keeps the head
  } cases[] = {
      {"echo answer",
       {200,
        {{"Content-Type", {"application/octet-stream"}}, {"X-Echo-Id", {"42"}}},
        body64,
        "0b6f2c1e-7d4a-4c55-9d0e-3f1a2b3c4d5e"},
       {.anyCaseKeys = true, .lengthFromBody = true},
       true},
      {"sniffed type", {200, {}, "<html><body>hi</body></html>"}, {}, true},
      {"sniffed type with the length from the body",
       {200, {{"X-A", {"1"}}}, "%PDF-1.4 rest"},
       {.lengthFromBody = true},
       true},
      {"no body", {200, {}, std::nullopt}, {.lengthFromBody = true}, true},
      {"empty body closes without a length", {200, {}, ""}, {}, true},
      {"declared length", {201, {{"Content-Length", {"3"}}}, "abc"}, {}, true},
      {"declared length with blanks", {201, {{"Content-Length", {" 3\t"}}}, "abc"}, {}, true},
      {"declared length too short", {200, {{"Content-Length", {"2"}}}, "abc"}, {}, true},
      {"declared length too long", {200, {{"Content-Length", {"9"}}}, "abc"}, {}, true},
      {"declared length past 32 bits",
       {200, {{"Content-Length", {"18446744073"}}}, "abc"},
       {},
       true},
      {"declared zero", {200, {{"Content-Length", {"0"}}}, ""}, {}, true},
      {"bad declared length", {200, {{"Content-Length", {"-1"}}}, "abc"}, {}, true},
      {"own connection close", {200, {{"Connection", {"close"}}}, "abc"}, {}, true},
      {"own connection other", {200, {{"Connection", {"keep-alive"}}}, "abc"}, {}, true},
      {"head only", {200, {{"Content-Type", {"text/plain"}}}, body64}, {.body = false}, true},
      {"head only, length from body",
       {200, {}, body64},
       {.body = false, .lengthFromBody = true},
       true},
      {"204 takes no length", {204, {}, ""}, {.lengthFromBody = true}, true},
      {"304 takes no length", {304, {}, std::nullopt}, {.lengthFromBody = true}, true},
      {"1xx takes no length", {103, {}, std::nullopt}, {.lengthFromBody = true}, true},
      {"status 0 is 200", {0, {}, "a"}, {.lengthFromBody = true}, true},
      {"status without phrase", {299, {}, "a"}, {.lengthFromBody = true}, true},
      {"two digit status", {42, {}, "a"}, {.lengthFromBody = true}, true},
      {"one digit status", {7, {}, "a"}, {.lengthFromBody = true}, true},
      {"largest status", {999, {}, "a"}, {.lengthFromBody = true}, true},
      {"negative status", {-1, {}, "a"}, {}, false},
      {"status past three digits", {1000, {}, "a"}, {}, false},
      {"long phrase", {511, {}, "a"}, {.lengthFromBody = true}, true},
      {"large body",
       {200, {{"Content-Type", {"text/plain"}}}, bigBody},
       {.lengthFromBody = true},
       true},
      {"long value", {200, {{"X-Long", {longValue}}}, body64}, {.lengthFromBody = true}, true},
      {"many headers", {200, manyHeaders, body64}, {.lengthFromBody = true}, true},
      {"several values", {200, {{"Set-Cookie", {"a=1", "b=2", ""}}}, "a"}, {}, true},
      {"empty value", {200, {{"X-Empty", {""}}}, "a"}, {}, true},
      {"one byte value", {200, {{"X-One", {"1"}}}, "a"}, {}, true},
      {"tab inside a value", {200, {{"X-Tab", {"a\tb"}}}, "a"}, {}, true},
      {"tab inside a long value", {200, {{"X-Tab", {"abcdefgh\tijklmnop"}}}, "a"}, {}, true},
      {"obs-text value", {200, {{"X-Utf8", {"caf\xc3\xa9 au lait"}}}, "a"}, {}, true},
      {"DEL inside a value",
       {200,
        {{"X-Del",
          {"ab\x7f"
           "cd"}}},
        "a"},
       {},
       false},
      {"DEL inside a long value", {200, {{"X-Del", {"abcdefghij\x7fklmnop"}}}, "a"}, {}, false},
      {"line end inside a value", {200, {{"X-Split", {"a\r\nInjected: 1"}}}, "a"}, {}, false},
      {"NUL inside a value", {200, {{"X-Nul", {std::string("a\0b", 3)}}}, "a"}, {}, false},
      {"leading blank", {200, {{"X-Pad", {" a"}}}, "a"}, {}, false},
      {"trailing tab", {200, {{"X-Pad", {"abcdefghijk\t"}}}, "a"}, {}, false},
      {"value of blanks", {200, {{"X-Pad", {"  \t "}}}, "a"}, {}, false},
      {"control byte at the end", {200, {{"X-Pad", {"abc\x01"}}}, "a"}, {}, false},
      {"bad key dropped", {200, {{"Bad Key", {"v"}}, {"", {"v"}}, {"X:y", {"v"}}}, "a"}, {}, true},
      {"framing keys in any spelling dropped",
       {200, {{"content-length", {"5"}}, {"TRANSFER-ENCODING", {"chunked"}}}, "a"},
       {},
       true},
      {"framing keys with the length from the body",
       {200, {{"Content-Length", {"99"}}, {"Transfer-Encoding", {"chunked"}}}, "abc"},
       {.lengthFromBody = true},
       true},
      {"transfer encoding blocks sniffing",
       {200, {{"Transfer-Encoding", {"gzip"}}}, "<html>"},
       {},
       true},
      {"trailer dropped in its spelling only",
       {200, {{"Trailer", {"X"}}, {"trailer", {"Y"}}}, "a"},
       {},
       true},
      {"own request id replaced", {200, {{"X-Request-Id", {"theirs"}}}, "a", "ours"}, {}, true},
      {"own request id in another case",
       {200, {{"x-request-id", {"theirs"}}}, "a", "ours"},
       {},
       true},
      {"own request id in another case, any-case keys",
       {200, {{"x-request-id", {"theirs"}}}, "a", "ours"},
       {.anyCaseKeys = true},
       true},
      {"own type in another case, any-case keys",
       {200, {{"content-type", {"text/x-own"}}}, "<html>"},
       {.anyCaseKeys = true},
       true},
      {"keys around the overrides",
       {200,
        {{"A", {"1"}}, {"Content-Typf", {"2"}}, {"X-Request-Ic", {"3"}}, {"a", {"4"}}},
        "<html>"},
       {},
       true},
      {"empty request id", {200, {}, "a", ""}, {}, true},
      {"request id with a blank at its end", {200, {}, "a", "id "}, {}, false},
      {"request id with a line end", {200, {}, "a", "id\r\nX: y"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pair is checked inside the call and the handover here. A "leading blank" row, for
    // example, must have equal bytes and also return false, since its value needs trimming.
    EXPECT_EQ(expectSameBytes(c.answer, c.options), c.fast);
  }
}

// A Write of the stream that sends a response of its own gets a buffer of
// its own: neither message may be built over the other.
class ReplyingStream : public base::OutputStream {
 public:
  explicit ReplyingStream(const Answer& inner) : inner_(inner) {}
  // On the first call this sends the whole inner response before it looks at the outer bytes. The
  // view it was given must therefore still hold the outer message after a second, nested run of
  // the writer on the same thread.
  base::Error Write(std::string_view bytes) override {
    if (!sentInner_) {
      // Set before the nested write, so the inner response goes out once even if the outer one
      // arrives in several calls. The nested write goes to innerOut_ and not to this stream, so it
      // does not come back here.
      sentInner_ = true;
      protocol::Response res = build(inner_);
      if (base::Error err = http::WriteResponse(res, innerOut_, {})) return err;
    }
    // Must stay after the nested write. Copying the bytes first would save them from being
    // overwritten, and the test could no longer notice a shared buffer.
    outer_.append(bytes);
    return {};
  }
  const std::string& outer() const { return outer_; }
  const std::string& inner() const { return innerOut_.data(); }

 private:
  Answer inner_;
  bool sentInner_ = false;
  std::string outer_;
  base::StringOutputStream innerOut_;
};

// The expected bytes come from separate careful writes with no nesting. The two responses differ
// in status, header, body and id, so any mixing of one into the other changes a compared string.
// The outer body has 100 bytes, well below the size at which bodies stop being copied behind the
// head.
TEST(ResponseHead, AResponseSentFromInsideAWriteKeepsBothMessages) {
  const Answer outer{200, {{"X-Outer", {"1"}}}, std::string(100, 'o'), "outer"};
  const Answer inner{404, {{"X-Inner", {"2"}}}, "not here", "inner"};
  ReplyingStream out(inner);
  protocol::Response res = build(outer);
  ASSERT_FALSE(http::WriteResponse(res, out, {}));
  EXPECT_EQ(out.outer(), write(HeadBuilder::kCareful, outer, {}).bytes);
  EXPECT_EQ(out.inner(), write(HeadBuilder::kCareful, inner, {}).bytes);
}

// Random responses, written one after another as a serving loop writes
// them, so that each fast head lands in a buffer that holds the last.
TEST(ResponseHead, RandomResponsesGiveTheSameBytes) {
  // A fixed seed makes a failing round come back on the next run. The engine's numbers are set by
  // the C++ standard but those of the distributions are not, so another standard library may draw
  // other responses.
  std::mt19937 rng(20261218);
  // Returns a reference into the list, for arrays and string_views alike. The list must not be
  // empty: the upper bound is inclusive, and size minus one would wrap around for size zero.
  const auto pick = [&rng](auto& list) -> const auto& {
    return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)];
  };
  // Draws 0 to 99, so chance(4) is true for 0, 1, 2 and 3, four draws in a hundred.
  const auto chance = [&rng](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  const std::string_view keys[] = {
      "Content-Type", "content-type", "Content-Length", "content-length", "Transfer-Encoding",
      "Trailer", "trailer", "X-Request-Id", "x-request-id", "Connection", "X-Echo-Id", "Set-Cookie",
      "A", "zz", "Bad Key", "", "X\x01Y", "Cache-Control", "Location", "X-Long-Header-Name-1234",
      // Keys one byte away from ordinary ones of the same length, which the
      // writer may remember as checked.
      "Content Type", "Content-Typ ", "X-Echo Id", "Cache(Control", "Locatio:"};
  // Includes 0, which is written as 200, statuses that take no body, and -5 and 1000, which have
  // no three digit form and so can't keep the fast head.
  const protocol::ResponseStatus statuses[] = {0,   200, 201, 204, 304, 100,  404, 500,
                                               299, 42,  7,   999, -5,  1000, 418, 499};
  // Mostly ordinary bytes, now and then one the writer must trim or patch.
  const std::string_view plain = "abcXYZ019-_/;=.,";
  // The NUL needs its length given: made from the literal alone, the view would end at the first
  // zero byte and be empty.
  const std::string_view odd[] = {" ",    "\t",   "\r",   "\n",  std::string_view("\0", 1),
                                  "\x7f", "\x80", "\xff", "\x1f"};
  // The length runs from 0 to maxLen, both included, so empty values come up too. With odd bytes
  // at 4 in 100, a value of 20 bytes has none of them in about 44 of 100 draws (0.96 to the power
  // 20), which leaves work for both builders.
  const auto value = [&](std::size_t maxLen) {
    std::string v;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, maxLen)(rng);
    for (std::size_t i = 0; i < n; ++i) {
      if (chance(4)) {
        v += pick(odd);
      } else {
        v += pick(plain);
      }
    }
    return v;
  };
  const std::string_view bodies[] = {"", "<html>", "%PDF-", "plain text", "{\"a\":1}"};
  int fastHeads = 0;
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    Answer answer;
    answer.status = pick(statuses);
    const int headerCount = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < headerCount; ++i) {
      std::vector<std::string> values;
      const int valueCount = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int j = 0; j < valueCount; ++j) {
        // One value in ten is a number from 0 to 199. Random text seldom reads as a length, so
        // without these the Content-Length paths, matching or not, would hardly run. One in twenty
        // of the rest may grow to 400 bytes instead of 40.
        values.push_back(chance(10) ? std::to_string(rng() % 200) : value(chance(5) ? 400 : 40));
      }
      answer.headers.push_back({std::string(pick(keys)), std::move(values)});
    }
    if (chance(90)) {
      std::string body(pick(bodies));
      // Up to 9000 bytes more takes some bodies past the copy limit, so that copied and gathered
      // writes alternate in one run.
      if (chance(5)) body.append(std::uniform_int_distribution<std::size_t>(0, 9000)(rng), 'b');
      answer.body = std::move(body);
    }
    // The other tenth get a random id, which may be empty or hold bytes that need cleaning, so a
    // handover can come from the id as well as from a header.
    answer.txid = chance(90) ? "0b6f2c1e-7d4a-4c55-9d0e-3f1a2b3c4d5e" : value(40);
    const http::WriteOptions options{
        .body = chance(85), .anyCaseKeys = chance(50), .lengthFromBody = chance(50)};
    SCOPED_TRACE(round);
    if (expectSameBytes(answer, options)) ++fastHeads;
    // Stops at the first round that differs. Later rounds would mostly repeat the same fault and
    // bury the round number that names it.
    if (HasFailure()) break;
  }
  // Both builders must have had their turn, or the comparison proves little.
  EXPECT_GT(fastHeads, kRounds / 4);
  // Together the two bounds ask for 751 to 2999 fast heads in 3000 rounds. After an early break
  // the count may be too low as well, so look at the failed round first.
  EXPECT_LT(fastHeads, kRounds);
}

}  // namespace
