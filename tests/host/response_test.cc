// The response reader on its own: framing, interim answers, refusals and
// bounds, fed whole and a byte at a time.
#include "vesh/host/response.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace host {
namespace {

using ::testing::HasSubstr;

// Feeds literal wire bytes to a ResponseReader and checks the answer or the error that comes out.
// Most tests go through readOne, which reads one answer and gathers the result here; those about
// stream position, failed readers and bodies passed on drive a reader by hand. The order of calls
// is Begin, Feed until Complete() or an error, End only if the answer is still open, then Take.
// Many cases run once whole and once a byte at a time, as the result must not depend on where the
// bytes are split.
struct Outcome {
  Response response;
  base::Error err;                 // from Feed, End or Take
  std::size_t consumed = 0;        // bytes Feed took
  bool completeBeforeEnd = false;  // complete without End()
};

// Reads one response from `wire` in pieces of `piece` bytes (the first of
// `firstPiece` bytes, when given), then marks the end of the stream if the
// response is not complete by then.
Outcome readOne(std::string_view wire, std::string_view method = "GET",
                std::size_t piece = SIZE_MAX, ResponseLimits limits = {},
                std::size_t firstPiece = 0) {
  ResponseReader reader(limits);
  // The reader needs the request's method to frame the answer: one to HEAD has no body, whatever
  // length it states.
  reader.Begin(method);
  Outcome out;
  // Stopping at Complete() leaves the bytes of a following answer unread, and `consumed` then
  // tells where that one starts.
  while (out.consumed < wire.size() && !reader.Complete()) {
    // The special size holds for the first Feed only, while nothing has been consumed yet.
    const std::size_t size = out.consumed == 0 && firstPiece > 0 ? firstPiece : piece;
    const std::string_view next =
        wire.substr(out.consumed, std::min(size, wire.size() - out.consumed));
    auto [n, err] = reader.Feed(next);
    // Added before the error is looked at, because a failing Feed also reports the bytes it took,
    // and tests compare that count.
    out.consumed += n;
    if (err) {
      out.err = err;
      return out;
    }
    // Feed may leave bytes over only when the answer is complete or has failed. Without this check
    // a Feed that took nothing would keep the loop going for ever.
    if (n < next.size() && !reader.Complete()) {
      ADD_FAILURE() << "Feed left bytes of an incomplete response";
      return out;
    }
  }
  // Has to be noted before End(), which itself completes a body that runs to the end of the
  // stream.
  out.completeBeforeEnd = reader.Complete();
  if (!reader.Complete()) {
    // End() is an error for an answer cut short, but the regular finish for one without a length
    // or coding.
    if (base::Error err = reader.End()) {
      out.err = err;
      return out;
    }
  }
  // Take can give a response and an error together, as for a body past its bound, so both are
  // kept.
  auto [response, err] = reader.Take();
  out.response = std::move(response);
  out.err = err;
  return out;
}

TEST(ResponseReader, FramesEachKindOfAnswer) {
  const struct {
    std::string_view name, wire, method;
    int status;
    std::string_view reason, body;
    // `last` is what LastOnStream must say, `needsEnd` whether the answer completes only through
    // End(). HTTP/1.1 keeps the stream open unless "close" is among the comma-separated connection
    // options or the body runs to the end; HTTP/1.0 ends it unless told to keep it. "a close" has
    // no comma and is therefore not the option "close".
    bool last, needsEnd;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", 200, "OK",
       "hello", false, false},
      {"to the end of the stream, as written without a length",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nX-Request-Id: \r\n\r\nx", "GET", 404,
       "Not Found", "x", true, true},
      {"empty body to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "GET", 200, "OK",
       "", true, true},
      {"code outside the phrase table", "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n", "GET", 299,
       "", "", false, false},
      {"no reason at all", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "GET", 200, "", "ok",
       false, false},
      {"HEAD answer keeps no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", 200,
       "OK", "", false, false},
      {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "GET", 204,
       "No Content", "", false, false},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", "GET", 304, "Not Modified", "",
       false, false},
      {"chunked with extensions and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "Chunked\r\n\r\n5;a;b=\"q\\\"\"\r\nhello\r\n1;x=1\r\n!\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       "GET", 200, "OK", "hello!", false, false},
      {"length with close",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nz", "GET", 200,
       "OK", "z", true, false},
      {"HTTP/1.0 ends the stream", "HTTP/1.0 201 Created\r\nContent-Length: 0\r\n\r\n", "POST", 201,
       "Created", "", true, false},
      {"HTTP/1.0 keeping it",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n1", "GET", 200, "OK",
       "1", false, false},
      {"identical lengths are one",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", "GET", 200, "OK",
       "ok", false, false},
      {"blanks around chunk extensions, as RFC 9112 allows",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 ;a\r\nok\r\n1; b = \"c\" ;d\r\n!\r\n"
       "0\t;e=f\r\nServer-Timing: t;dur=1\r\n\r\n",
       "GET", 200, "OK", "ok!", false, false},
      {"only commas separate connection options",
       "HTTP/1.1 200 OK\r\nConnection: a close\r\nContent-Length: 1\r\n\r\nz", "GET", 200, "OK",
       "z", false, false},
  };
  for (const auto& c : cases) {
    // One byte per Feed puts a split at every position, such as between CR and LF or inside a
    // chunk size.
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", a byte at a time" : ", whole"));
      const Outcome o = readOne(c.wire, c.method, piece);
      ASSERT_FALSE(o.err) << o.err.message();
      // Framing bytes count as well: the chunked row must take its last chunk and its trailer, not
      // just the "hello!" of its two chunks.
      EXPECT_EQ(o.consumed, c.wire.size());
      EXPECT_EQ(o.response.Status, c.status);
      EXPECT_EQ(o.response.Reason, c.reason);
      EXPECT_EQ(o.response.Body, c.body);
      EXPECT_EQ(o.response.LastOnStream, c.last);
      EXPECT_EQ(o.completeBeforeEnd, !c.needsEnd);
    }
  }
}

// Names keep their spelling, and repeated fields stay apart in the order sent. Blanks around a
// value go while those inside stay: "  a b \t" becomes "a b".
TEST(ResponseReader, KeepsFieldsAsSentAndFindsThemInAnyCase) {
  const Outcome o = readOne(
      "HTTP/1.1 200 OK\r\nx-request-id: abc\r\nX-Two:  a b \t\r\nX-Two: second\r\nEmpty:\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_FALSE(o.err) << o.err.message();
  const Fields want = {{"x-request-id", "abc"},
                       {"X-Two", "a b"},
                       {"X-Two", "second"},
                       {"Empty", ""},
                       {"Content-Length", "0"}};
  EXPECT_EQ(o.response.Headers, want);
  EXPECT_EQ(o.response.Header("X-Request-Id"), "abc");
  EXPECT_EQ(o.response.Header("x-two"), "a b");  // the first of two
  // A missing field reads as an empty string, which is also the value kept for "Empty:"; to tell
  // them apart, look through Headers.
  EXPECT_EQ(o.response.Header("Missing"), "");
}

TEST(ResponseReader, InterimAnswersComeBeforeTheFinalOne) {
  const std::string wire =
      "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    const Outcome o = readOne(wire, "GET", piece);
    ASSERT_FALSE(o.err) << o.err.message();
    // Both 1xx answers are set aside in order, and reading goes on until the 200, whose status and
    // body fill the response itself.
    ASSERT_EQ(o.response.Interims.size(), 2u);
    EXPECT_EQ(o.response.Interims[0].Status, 100);
    EXPECT_EQ(o.response.Interims[1].Reason, "Early Hints");
    EXPECT_EQ(FieldValue(o.response.Interims[1].Headers, "link"), "</a>");
    EXPECT_EQ(o.response.Status, 200);
    EXPECT_EQ(o.response.Body, "ok");
    // An interim answer's "Connection: close" says nothing about the stream.
    EXPECT_FALSE(o.response.LastOnStream);
  }
}

TEST(ResponseReader, TakesNoByteOfTheNextAnswer) {
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
  const std::string second =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n";
  const std::string third = "HTTP/1.1 204 No Content\r\n\r\n";
  // Three whole answers and the start of a fourth, all offered to one Feed after another.
  const std::string stream = first + second + third + "HTTP/1.1 5";
  ResponseReader reader;
  std::string_view rest = stream;
  for (std::string_view want : {first, second, third}) {
    reader.Begin("GET");
    auto [n, err] = reader.Feed(rest);
    ASSERT_FALSE(err) << err.message();
    // The first Feed must stop after 17 + 19 + 2 + 3 = 41 bytes: status line, length field, empty
    // line and body. The second ends after the last chunk's empty line, the third at the end of
    // its head, since a 204 has no body.
    EXPECT_EQ(n, want.size());
    ASSERT_TRUE(reader.Complete());
    // `rest` is a view into `stream`, moved on by just what the reader took, so the next round
    // starts at the next status line.
    rest.remove_prefix(n);
    EXPECT_FALSE(reader.Take().err);
  }
  EXPECT_EQ(rest, "HTTP/1.1 5");
}

// These answers break a rule or could be cut at different places by different readers, so they
// fail instead of being repaired.
TEST(ResponseReader, RefusesWhatTwoReadersCouldFrameDifferently) {
  // Some rows sit right at an edge. 18446744073709551616 is 2^64, one more than 64 bits hold, and
  // as chunk sizes the hexadecimal 10000000000000000 is 2^64 and 8000000000000000 is 2^63. Lengths
  // "3" and "03" are refused although the numbers are equal, while two identical "2" fields are
  // accepted in the framing test above.
  const struct {
    std::string_view name, wire, want;
  } cases[] = {
      {"not HTTP", "garbage instead of an answer\n", "not an HTTP/1.0 or 1.1 response"},
      {"another version", "HTTP/2 200 OK\r\n\r\n", "not an HTTP/1.0 or 1.1 response"},
      {"another minor version", "HTTP/1.2 200 OK\r\n\r\n", "not an HTTP/1.0 or 1.1 response"},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", "bare LF"},
      {"bare LF in a field", "HTTP/1.1 200 OK\r\nA: b\n\r\n", "bare LF: \"A: b\\n\""},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n", "malformed status line \"HTTP/1.1 20 OK\""},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", "invalid status code \"099\""},
      {"reason without space", "HTTP/1.1 200OK\r\n\r\n", "malformed status line"},
      {"control byte in reason", "HTTP/1.1 200 O\x01K\r\n\r\n", "malformed status line"},
      {"folded field", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", "folded header line \" c\""},
      {"blank before colon", "HTTP/1.1 200 OK\r\nA : b\r\n\r\n", "malformed header line \"A : b\""},
      {"no colon", "HTTP/1.1 200 OK\r\nJust text\r\n\r\n", "malformed header line"},
      {"control byte in value", "HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n", "invalid header value"},
      {"CR inside a value", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", "invalid header value"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
       "invalid Content-Length \"1x\""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "invalid Content-Length"},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", "invalid Content-Length"},
      {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       "invalid Content-Length"},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\n",
       "differing Content-Length values \"3\" and \"4\""},
      {"lengths differing in spelling only",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 03\r\n\r\nabc",
       "differing Content-Length values"},
      {"length list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\n",
       "invalid Content-Length \"3, 3\""},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\n", "invalid Content-Length"},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported Transfer-Encoding \"gzip\""},
      {"two codings",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"coding and length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "both Transfer-Encoding and Content-Length"},
      {"coding in HTTP/1.0",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       "Transfer-Encoding in an HTTP/1.0 response"},
      {"interim answer in HTTP/1.0", "HTTP/1.0 100 Continue\r\n\r\n",
       "interim status 100 in an HTTP/1.0 response"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "unsupported status 101"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "invalid chunk size"},
      {"chunk size past 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "invalid chunk size"},
      {"empty chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0;\r\n",
       "invalid chunk size \"0;\\r\\n\""},
      {"open quote in a chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0;a=\"b\r\n", "invalid chunk size"},
      {"chunk extension without a name",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;=b\r\n", "invalid chunk size"},
      {"chunk extension without a value",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a=\r\n", "invalid chunk size"},
      {"blank after a chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a=b \r\n", "invalid chunk size"},
      {"chunk size past 63 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n",
       "invalid chunk size"},
      {"blank after chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 \r\n",
       "invalid chunk size"},
      {"malformed trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nno colon\r\n\r\n",
       "malformed header line \"no colon\""},
      {"framing field in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\ncontent-length: 1\r\n\r\n",
       "content-length in a trailer"},
      {"connection field in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nConnection: close\r\n\r\n",
       "Connection in a trailer (a header-only field)"},
      {"chunk longer than said",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       "chunk data not followed by CR LF"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", a byte at a time" : ", whole"));
      const Outcome o = readOne(c.wire, "GET", piece);
      ASSERT_TRUE(o.err) << "accepted";
      // The same text is wanted for both ways of feeding, so an error must not depend on how much
      // had arrived.
      EXPECT_THAT(o.err.message(), HasSubstr(c.want));
      // Several of these wires also stop short. The broken rule has to be reported, not an early
      // end, which would suggest that the plugin had died.
      EXPECT_FALSE(o.err.IsUnexpectedEnd());
    }
  }
}

// A trailing "Connection: close" once let the host read the answer after it
// while llhttp, taking the trailer as closing the stream, read none: a field
// of the header section in a trailer now fails the answer, so no reader goes
// on past it (the host response fuzz target's regression input).
TEST(ResponseReader, HeaderOnlyTrailerFailsTheAnswerAndNothingAfterIsRead) {
  const std::string first =
      "HTTP/1.1 200\r\nTransfer-Encoding:chunked\r\n\r\n0\r\nConnection:close\r\n\r\n";
  // The second answer is there to be left alone; a reader that accepted the trailer would go on to
  // it.
  const std::string stream = first + "HTTP/1.1 200\r\n\r\n";
  for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    ResponseReader reader;
    reader.Begin("GET");
    std::size_t used = 0;
    base::Error err;
    // The size check ends the loop even if no error comes, and the message comparison then fails.
    while (!err && used < stream.size()) {
      auto step = reader.Feed(std::string_view(stream).substr(used, piece));
      // Counted before the error ends the loop, since the failing Feed takes the offending line
      // too.
      used += step.value;
      err = step.err;
    }
    EXPECT_EQ(err.message(), "Connection in a trailer (a header-only field)");
    // `first` has 66 bytes: 14 for the status line, 27 for the coding, 2 for the empty line, 3 for
    // the last chunk, 18 for the trailer and 2 for the closing empty line. Reading stops at 64,
    // before that last line.
    EXPECT_EQ(used, first.size() - 2);  // up to the offending line
    EXPECT_FALSE(reader.Complete());
    EXPECT_EQ(reader.Feed("HTTP/1.1 200\r\n\r\n").value, 0u);  // nothing until the next Begin
  }
}

// The start of the status line is checked as it arrives. "HTTP/1." can still become a good line;
// the "x" after it cannot, and it fails there instead of being held until a line end that may
// never come.
TEST(ResponseReader, GarbageFailsAtItsFirstWrongByte) {
  ResponseReader reader;
  reader.Begin("GET");
  auto [n, err] = reader.Feed("HTTP/1.");
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 7u);
  // No line end follows, and none is waited for.
  auto [m, bad] = reader.Feed("x");
  EXPECT_EQ(bad.message(), R"(not an HTTP/1.0 or 1.1 response: "HTTP/1.x")");
  // A failed reader takes nothing more until it begins again.
  EXPECT_EQ(reader.Feed("HTTP/1.1 200 OK\r\n\r\n").value, 0u);
  // Begin clears the failure and makes the same reader usable for a new answer.
  reader.Begin("GET");
  // 23 characters of status line, its CR LF and the empty line: 25 + 2 = 27. The 204 is complete
  // without End().
  EXPECT_EQ(reader.Feed("HTTP/1.1 204 No Content\r\n\r\n").value, 27u);
  EXPECT_TRUE(reader.Complete());
}

// An end before the first byte falls between two answers and is an end of input; anywhere later it
// is unexpected. An interim answer does not count as a finish, since the final one is still due
// after it.
TEST(ResponseReader, EndOfStreamInsideAnAnswerIsUnexpected) {
  const struct {
    std::string_view name, wire;
    bool endOfInput;  // before the first byte, rather than inside
  } cases[] = {
      {"nothing at all", "", true},
      {"inside the status line", "HTTP/1.1 200", false},
      {"inside the header block", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false},
      {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", false},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", false},
      {"inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
      {"before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = readOne(c.wire);
    // Together the two checks say that exactly one of the kinds applies. The "short body" row, for
    // instance, has 2 of its 3 bytes and must be an unexpected end.
    EXPECT_EQ(o.err.IsEndOfInput(), c.endOfInput) << o.err.message();
    EXPECT_EQ(o.err.IsUnexpectedEnd(), !c.endOfInput) << o.err.message();
  }
}

TEST(ResponseReader, HeaderBlockBoundCountsEveryByte) {
  // "HTTP/1.1 200 OK\r\n" is 17 bytes, "A: b\r\n" 6 and the empty line 2: 25.
  const std::string wire = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
  ResponseLimits limits;
  limits.MaxHeaderBytes = wire.size();
  // Without a length the body runs to the end of the stream. Its four bytes come after the block
  // and do not count towards the bound, so a block of exactly 25 bytes passes.
  const Outcome fits = readOne(wire + "tail", "GET", SIZE_MAX, limits);
  EXPECT_FALSE(fits.err) << fits.err.message();
  EXPECT_EQ(fits.response.Body, "tail");
  // One byte less than the block needs. Fed whole or a byte at a time, the answer must fail with
  // the same message.
  limits.MaxHeaderBytes = wire.size() - 1;
  for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
    const Outcome over = readOne(wire, "GET", piece, limits);
    EXPECT_EQ(over.err.kind(), base::ErrorKind::kTooLarge) << over.err.message();
    EXPECT_EQ(over.err.message(), "response header block larger than 24 bytes");
  }
}

TEST(ResponseReader, TooManyInterimAnswersEndReading) {
  ResponseLimits limits;
  limits.MaxInterims = 2;
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // Two interim answers are just within the bound; the third fails the reading even though a valid
  // final answer follows it.
  EXPECT_FALSE(readOne(interim + interim + final, "GET", SIZE_MAX, limits).err);
  EXPECT_EQ(readOne(interim + interim + interim + final, "GET", SIZE_MAX, limits).err.message(),
            "more than 2 interim (1xx) responses");
}

// A body past its bound is read and dropped: the answer fails alone, and
// the next one on the stream is intact.
TEST(ResponseReader, BodyPastItsBoundIsDroppedAndTheStreamGoesOn) {
  const struct {
    // Five body bytes against a bound of four. In the chunked row neither chunk (3 and 2 bytes) is
    // too large by itself; their sum is.
    std::string_view name, big;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n123\r\n2\r\n45\r\n0\r\n\r\n"},
  };
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfits";
  ResponseLimits limits;
  limits.MaxBodyBytes = 4;
  for (const auto& c : cases) {
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", a byte at a time" : ", whole"));
      const std::string stream = std::string(c.big) + next;
      const Outcome over = readOne(stream, "GET", piece, limits);
      EXPECT_EQ(over.err.kind(), base::ErrorKind::kTooLarge);
      EXPECT_EQ(over.err.message(), "response body larger than 4 bytes");
      // readOne fills the response from Take only, so a status of 200 shows that Feed read the
      // answer to its end and the error came with Take.
      EXPECT_EQ(over.response.Status, 200);
      EXPECT_EQ(over.response.Body, "");
      // All of the oversized answer is taken, framing included, which puts the next read exactly
      // on the following status line.
      EXPECT_EQ(over.consumed, c.big.size());
      const Outcome after =
          readOne(std::string_view(stream).substr(over.consumed), "GET", piece, limits);
      EXPECT_FALSE(after.err) << after.err.message();
      EXPECT_EQ(after.response.Body, "fits");
    }
  }
  // A body that runs to the end of the stream has no next answer to protect, yet the bound holds
  // for it too.
  const Outcome toEnd = readOne("HTTP/1.1 200 OK\r\n\r\n12345", "GET", SIZE_MAX, limits);
  EXPECT_EQ(toEnd.err.kind(), base::ErrorKind::kTooLarge);
}

// Passing the body on: every byte once, in order, whatever the pieces fed,
// none kept and no bound; the head before the first byte; trailers kept.
TEST(ResponseReader, PassesTheBodyOnPieceByPieceAndKeepsTrailers) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;x=1\r\n, world\r\n0\r\nX-Status: ok\r\nX-More: 2\r\n\r\nHTTP/1.1";
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello, worldHTTP/1.1";
  for (const std::string& wire : {chunked, sized}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
      SCOPED_TRACE(wire.substr(0, 40) + " in pieces of " + std::to_string(piece));
      // The bound of 4 is below the 12 bytes of the body and must have no effect while the body is
      // passed on.
      ResponseReader reader({.MaxBodyBytes = 4});
      // In this mode the caller has to collect Passed() after each Feed, as Take returns an empty
      // Body.
      reader.Begin("GET", ResponseReader::Body::kPass);
      std::string passed;
      std::size_t used = 0;
      bool headFirst = true;
      while (!reader.Complete()) {
        const std::string_view rest = std::string_view(wire).substr(used);
        // `rest` reaches into the next answer's "HTTP/1.1" on purpose: Feed is offered those bytes
        // and must leave them.
        auto [n, err] = reader.Feed(rest.substr(0, std::min(piece, rest.size())));
        ASSERT_FALSE(err) << err.message();
        // Needed for the loop to end, which otherwise waits for Complete() alone.
        ASSERT_GT(n, 0u);
        // A caller must be able to act on status and headers before it handles the first body
        // byte.
        if (!reader.Passed().empty()) headFirst = headFirst && reader.HeadComplete();
        // Passed() holds what the last Feed let through. Were bytes of an earlier Feed still in
        // it, they would appear twice in `passed`.
        passed += reader.Passed();
        used += n;
      }
      EXPECT_TRUE(headFirst);
      EXPECT_EQ(passed, "hello, world");
      EXPECT_EQ(wire.substr(used), "HTTP/1.1");  // nothing of the next answer
      auto [res, err] = reader.Take();
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(res.Body, "");
      if (wire == chunked) {
        // Trailers are kept apart from Headers, in the order sent. The other wire has a length
        // instead of chunks and so cannot carry any.
        EXPECT_EQ(res.Trailers, (Fields{{"X-Status", "ok"}, {"X-More", "2"}}));
      }
    }
  }
}

// A header block that arrives whole is read in one go, one that arrives in
// pieces line by line: both ways must give the same answer, or fail with the
// same text, whatever the bytes. Heads are built at random from pieces that
// make and break the rules (bare CR and LF, blanks, bad names, a bound
// close to the block's size). The other way is taken by feeding the first
// line (up to its first LF) on its own, so that both gather the same lines.
TEST(ResponseReader, WholeHeadAndHeadInPiecesAgree) {
  // The pieces are joined without separators, so whether a line ends is itself left to chance; CR
  // LF is listed three times to come up more often.
  static constexpr std::string_view kPieces[] = {"HTTP/1.1 200 OK",
                                                 "HTTP/1.0 204 ",
                                                 "HTTP/1.1 999",
                                                 "HTTP/2 200",
                                                 "HTTP/1.1 100 Continue",
                                                 "\r\n",
                                                 "\r\n",
                                                 "\r\n",
                                                 "\n",
                                                 "\r",
                                                 "Content-Length: 3",
                                                 "Connection: close",
                                                 "X-Request-Id: a-1",
                                                 "Transfer-Encoding: chunked",
                                                 "3\r\nabc\r\n0\r\n\r\n",
                                                 " folded",
                                                 "Bad Name: x",
                                                 "A:\tb\t",
                                                 ":",
                                                 "V: \x01",
                                                 "abc",
                                                 "\r\n\r\n",
                                                 "HTTP/1.1 200 OK\r\n"};
  // A fixed seed gives the same heads on each run with the same standard library, so a failing
  // round can be repeated.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(1, 9);
  for (int round = 0; round < 3000; ++round) {
    // Three rounds in four begin with a good status line, to get past it into the fields; the
    // fourth starts with whatever piece is drawn.
    std::string wire = round % 4 == 0 ? "" : "HTTP/1.1 200 OK\r\n";
    for (int i = length(random); i > 0; --i) wire += kPieces[pick(random)];
    // The tail ends the block and adds a body, in a third of the rounds without a length of its
    // own.
    wire += round % 3 == 0 ? "\r\n\r\nabc" : "\r\nContent-Length: 3\r\n\r\nabc";
    ResponseLimits limits;
    // `%` binds before `-`: the bound runs from the size up to the closing "abc" down to 6 bytes
    // less. In round 10 a wire of 60 bytes gets 60 - 3 - 3 = 54.
    if (round % 5 == 0) limits.MaxHeaderBytes = wire.size() - 3 - round % 7;
    // Printed with escapes, so stray CR, LF and control bytes can be read in a failure.
    SCOPED_TRACE(testing::PrintToString(wire));
    const Outcome whole = readOne(wire, "GET", SIZE_MAX, limits);
    // Includes the LF: 17 for "HTTP/1.1 200 OK\r\n". Both tails contain an LF, so the search finds
    // one.
    const std::size_t firstLine = std::min(wire.find('\n') + 1, wire.size());
    // First that line, then all the rest in one Feed: the reader starts on an unfinished block and
    // has to go on from there.
    const Outcome pieces = readOne(wire, "GET", SIZE_MAX, limits, firstLine);
    EXPECT_EQ(whole.err.message(), pieces.err.message());
    EXPECT_EQ(whole.err.kind(), pieces.err.kind());
    // The next answer would be read from this position, so the two ways must agree on it even when
    // they fail.
    EXPECT_EQ(whole.consumed, pieces.consumed);
    // When Feed or End fails, readOne returns an untouched response on both sides; the comparisons
    // from here on tell something only for answers that got as far as Take.
    EXPECT_EQ(whole.response.Status, pieces.response.Status);
    EXPECT_EQ(whole.response.Reason, pieces.response.Reason);
    EXPECT_EQ(whole.response.MinorVersion, pieces.response.MinorVersion);
    EXPECT_EQ(whole.response.Headers, pieces.response.Headers);
    EXPECT_EQ(whole.response.Interims.size(), pieces.response.Interims.size());
    EXPECT_EQ(whole.response.Body, pieces.response.Body);
    EXPECT_EQ(whole.response.LastOnStream, pieces.response.LastOnStream);
  }
}

}  // namespace
}  // namespace host
