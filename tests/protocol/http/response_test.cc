/*
 * Pins down the exact bytes and errors of the HTTP response writer. Most tests build a response
 * from literals, write it to a recording sink and compare the sink's content with the full wire
 * text, so a change in header order, spelling or blank lines fails as surely as a wrong value.
 * Further tests make the body stream or the sink fail and check which error comes back and how
 * much was written. The last ones hand the bytes to llhttp, which shows that a reader other than
 * this code finds the same messages in them. A response holds its body as a stream, so each write
 * gets a newly built one.
 */
#include "vesh/protocol/http/response.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <llhttp.h>

#include "support/streams.h"
#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"

namespace {

using namespace std::string_literals;

using testsupport::RecordingSink;
using testsupport::ScriptedSource;

// Header entries as plain map literals, filed through SetKeyValues.
using Entries = std::map<protocol::HeaderKey, std::vector<std::string>>;

// Unlike adding values one by one, SetKeyValues can file a key with an empty list, which the
// "empty Content-Type entry" case depends on. A body of nullopt leaves Body null, while "" gives a
// stream without bytes. The id defaults to t1, which the expected texts then contain.
protocol::Response makeResponse(protocol::ResponseStatus status, Entries headers,
                                std::optional<std::string> body, std::string txid = "t1") {
  protocol::Response res;
  res.Status = status;
  // The headers came in by value, so their lists can be moved out. The map visits keys in sorted
  // order, so the order in which a test lists them has no effect.
  for (auto& [key, values] : headers) res.Headers.SetKeyValues(key, std::move(values));
  if (body) res.Body = std::make_shared<base::StringInputStream>(std::move(*body));
  res.TransactionID = std::move(txid);
  return res;
}

// Both results side by side, because a failed write can still have sent bytes: a length mismatch
// gives a head, part of the body and an error.
struct Serialized {
  std::string bytes;
  base::Error err;
};

// Taking the response by value lets a test pass a temporary and still hands the writer a named
// object whose body it can read.
Serialized serialize(protocol::Response res) {
  RecordingSink out;
  base::Error err = http::responseSerializeRaw(res, out);
  return {out.data(), err};
}

// The expected texts share one order. A Connection: close added by the writer or a non-zero
// Content-Length comes first, then the other headers sorted by the bytes of their keys, upper case
// before lower, and a Content-Length of 0 comes last. A type is sniffed only for status 200 as
// given, with a body that is not empty and no Content-Type or non-empty Transfer-Encoding of its
// own.
TEST(ResponseSerializeRaw, WritesTheWireForm) {
  const struct {
    std::string name;
    // Status 0 goes out as 200 but is not sniffed, so the two are not interchangeable here.
    protocol::ResponseStatus status;
    // Keys are compared by their exact spelling in these cases. A lower-case content-type is
    // therefore an ordinary header, written next to the sniffed one.
    Entries headers;
    std::optional<std::string> body;
    std::string txid;
    std::string want;
    // One case a line reads as a table.
    // clang-format off
  } cases[] = {
      {"404 gets no content type", 404, {}, "x", "",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nX-Request-Id: \r\n\r\nx"},
      {"200 with text is sniffed", 200, {}, "hello", "t1",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Request-Id: t1\r\n\r\nhello"},
      {"201 is not sniffed", 201, {}, "hello", "t1",
       "HTTP/1.1 201 Created\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\nhello"},
      {"200 without body", 200, {}, std::nullopt, "t1",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\n"},
      {"200 with an empty body", 200, {}, "", "t1",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\n"},
      {"status 0 is 200 without sniffing", 0, {}, "hello", "t1",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\nhello"},
      {"code without phrase", 299, {}, std::nullopt, "t1",
       "HTTP/1.1 299 \r\nConnection: close\r\nX-Request-Id: t1\r\n\r\n"},
      {"two-digit code keeps three digits", 7, {}, std::nullopt, "t1",
       "HTTP/1.1 007 \r\nConnection: close\r\nX-Request-Id: t1\r\n\r\n"},
      {"413", 413, {}, std::nullopt, "t1",
       "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\n"},
      {"414", 414, {}, std::nullopt, "t1",
       "HTTP/1.1 414 Request URI Too Long\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\n"},
      {"416", 416, {}, std::nullopt, "t1",
       "HTTP/1.1 416 Requested Range Not Satisfiable\r\nConnection: close\r\n"
       "X-Request-Id: t1\r\n\r\n"},
      {"values lose line breaks and outer blanks", 201,
       {{"X-A", {"one\ntwo", " \tpadded \t", "cr\rlf\r\n"}}, {"X-B", {"nul\0ok"s, "del\x7Fok"}}}, std::nullopt,
       "t1",
       "HTTP/1.1 201 Created\r\nConnection: close\r\nX-A: one two\r\nX-A: padded\r\nX-A: cr lf\r\n"
       "X-B: nul ok\r\nX-B: del ok\r\nX-Request-Id: t1\r\n\r\n"},
      {"X-Request-Id is replaced", 201, {{"X-Request-Id", {"old", "older"}}}, std::nullopt, "new",
       "HTTP/1.1 201 Created\r\nConnection: close\r\nX-Request-Id: new\r\n\r\n"},
      {"lower-case content-type sorts last", 200, {{"content-type", {"text/x"}}}, "hello", "t1",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Request-Id: t1\r\ncontent-type: text/x\r\n\r\nhello"},
      {"own Content-Type is kept", 200, {{"Content-Type", {"application/json"}}}, "{}", "t1",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
       "X-Request-Id: t1\r\n\r\n{}"},
      {"empty Content-Type entry still blocks sniffing", 200, {{"Content-Type", {}}}, "hi", "t1",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\nhi"},
      {"Content-Length frames the body", 201, {{"Content-Length", {" 4\t"}}}, "abcd", "t1",
       "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nX-Request-Id: t1\r\n\r\nabcd"},
      {"Content-Length 0 with empty body", 200, {{"Content-Length", {"0"}}, {"A", {"b"}}}, "", "t1",
       "HTTP/1.1 200 OK\r\nA: b\r\nX-Request-Id: t1\r\nContent-Length: 0\r\n\r\n"},
      {"Content-Length 0 on 204", 204, {{"Content-Length", {"0"}}}, std::nullopt, "t1",
       "HTTP/1.1 204 No Content\r\nX-Request-Id: t1\r\n\r\n"},
      {"Content-Length 0 on 304", 304, {{"Content-Length", {"0"}}}, std::nullopt, "t1",
       "HTTP/1.1 304 Not Modified\r\nX-Request-Id: t1\r\n\r\n"},
      {"Content-Length 0 with a body", 201, {{"Content-Length", {"0"}}}, "abc", "t1",
       "HTTP/1.1 201 Created\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\nabc"},
      {"Transfer-Encoding is dropped, not sniffed", 200, {{"Transfer-Encoding", {"chunked"}}},
       "hello", "t1", "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\nhello"},
      {"empty Transfer-Encoding value does not block sniffing", 200,
       {{"Transfer-Encoding", {""}}}, "hello", "t1",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Request-Id: t1\r\n\r\nhello"},
      {"own Connection close", 201, {{"Connection", {"Keep-Alive, CLOSE"}}}, "abc", "t1",
       "HTTP/1.1 201 Created\r\nConnection: Keep-Alive, CLOSE\r\nX-Request-Id: t1\r\n\r\nabc"},
      {"closed is not close", 201, {{"Connection", {"closed"}}}, "abc", "t1",
       "HTTP/1.1 201 Created\r\nConnection: close\r\nConnection: closed\r\nX-Request-Id: t1\r\n\r\n"
       "abc"},
      {"only the first Connection value counts", 201, {{"Connection", {"keep-alive", "close"}}},
       std::nullopt, "t1",
       "HTTP/1.1 201 Created\r\nConnection: close\r\nConnection: keep-alive\r\nConnection: close\r\n"
       "X-Request-Id: t1\r\n\r\n"},
      {"keys that are no field names are dropped", 201,
       {{"", {"a"}},
        {"Bad Key", {"a"}},
        {"Bad:Key", {"a"}},
        {"X\r\nInjected", {"a"}},
        {"Caf\xC3\xA9", {"a"}},
        {"Good-Key_1.~", {"a"}}},
       std::nullopt, "t1",
       "HTTP/1.1 201 Created\r\nConnection: close\r\nGood-Key_1.~: a\r\nX-Request-Id: t1\r\n\r\n"},
      {"framing keys in any spelling are not written", 201,
       {{"content-length", {"9"}}, {"TRANSFER-ENCODING", {"chunked"}}, {"Trailer", {"X"}}}, "abc",
       "t1", "HTTP/1.1 201 Created\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\nabc"},
      {"only Trailer spelt so is held back", 201,
       {{"Trailer", {"X"}}, {"trailer", {"Y"}}}, "abc",
       "t1", "HTTP/1.1 201 Created\r\nConnection: close\r\nX-Request-Id: t1\r\ntrailer: Y\r\n\r\nabc"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so makeResponse gets copies of the headers and body and is free to move
    // from them.
    const Serialized got = serialize(makeResponse(c.status, c.headers, c.body, c.txid));
    // No row here expects an error, not even the ones with odd keys or values: such keys are
    // dropped and such values cleaned, and the response still goes out.
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.bytes, c.want);
  }
}

// A length that can't be used must not reach the peer, since it would frame the body wrongly. The
// writer falls back to marking the end of the body by closing the connection, and reports no
// error.
TEST(ResponseSerializeRaw, ContentLengthValuesThatDeclareNoLengthCloseTheStream) {
  // The last value has twenty nines, about 10 to the power 20, which is more than 64 bits can hold
  // (about 1.8 times 10 to the power 19). It must count as no length, not wrap around to some
  // smaller one.
  for (std::string value :
       {"", "  ", "-1", "-5", "+3", "3x", "0x10", "1.0", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    // The body has 3 bytes, so reading "+3" or "3x" as 3 would frame it correctly and still fail
    // here, because the expected head has no Content-Length.
    const Serialized got = serialize(makeResponse(201, {{"Content-Length", {value}}}, "abc"));
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.bytes,
              "HTTP/1.1 201 Created\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\nabc");
  }
}

// The declared length stays in the head and limits the body: 3 with "abcd" sends "abc", and 5 with
// "abc" sends the three bytes there are. In both cases the error names the two lengths, so the
// caller learns that the message on the wire does not match its response.
TEST(ResponseSerializeRaw, LengthMismatchWritesUpToTheDeclaredLengthAndFails) {
  const struct {
    // The length is text since it goes into the header and the expected head as it stands. The row
    // with 4500 of 5000 bytes repeats the cut for a body too large to be copied behind the head.
    std::string length, body, wantBody, wantErr;
  } cases[] = {
      {"3", "abcd", "abc", "http: ContentLength=3 with Body length 4"},
      {"5", "abc", "abc", "http: ContentLength=5 with Body length 3"},
      {"2", "", "", "http: ContentLength=2 with Body length 0"},
      {"4500", std::string(5000, 'z'), std::string(4500, 'z'),
       "http: ContentLength=4500 with Body length 5000"},
  };
  for (const auto& c : cases) {
    // Shows the declared and the real length in a failure message, as in "3/4" for the first row.
    SCOPED_TRACE(c.length + "/" + std::to_string(c.body.size()));
    const Serialized got = serialize(makeResponse(201, {{"Content-Length", {c.length}}}, c.body));
    EXPECT_EQ(got.bytes, "HTTP/1.1 201 Created\r\nContent-Length: " + c.length +
                             "\r\nX-Request-Id: t1\r\n\r\n" + c.wantBody);
    EXPECT_EQ(got.err.message(), c.wantErr);
  }
  // The sniffed type still goes out with a mismatching 200.
  const Serialized sniffed = serialize(makeResponse(200, {{"Content-Length", {"3"}}}, "abcd"));
  EXPECT_EQ(sniffed.bytes,
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Request-Id: t1\r\n\r\nabc");
  EXPECT_EQ(sniffed.err.message(), "http: ContentLength=3 with Body length 4");
}

// The type must be judged from the collected body and not from what the first read returns. With
// one byte at a time, the first read gives only "<", which is not enough to recognise HTML.
TEST(ResponseSerializeRaw, SniffsTheWholeBodyHoweverItsStreamSplitsIt) {
  // Built without a body first, since makeResponse can only wrap a string and this test needs a
  // stream that hands out its bytes in pieces.
  protocol::Response res = makeResponse(200, {}, std::nullopt);
  res.Body = testsupport::BytesSource("<html><p>hi</p></html>", 1);
  RecordingSink out;
  ASSERT_FALSE(http::responseSerializeRaw(res, out));
  EXPECT_EQ(out.data(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
            "X-Request-Id: t1\r\n\r\n<html><p>hi</p></html>");
}

// One call per message means head and body are not sent apart. The sizes 4096 and 4097 lie on the
// two sides of the copy limit, so an error of one at that border shows up as a second write or a
// damaged body.
TEST(ResponseSerializeRaw, WritesTheMessageInOneCall) {
  // Small bodies are copied behind the head, large ones gathered: both whole.
  for (std::size_t size : {0, 3, 4096, 4097, 100000}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'b');
    protocol::Response res =
        makeResponse(201, {{"A", {"1", "2"}}, {"Content-Length", {std::to_string(size)}}}, body);
    RecordingSink out;
    ASSERT_FALSE(http::responseSerializeRaw(res, out));
    EXPECT_EQ(out.writes().size(), 1u);
    // The length line changes place with the size. For 3 bytes it comes right after the status
    // line, before A; for 0 bytes it follows X-Request-Id. One of these two strings is therefore
    // empty in each round.
    const std::string framing = size == 0 ? "" : "Content-Length: " + std::to_string(size) + "\r\n";
    const std::string trailer = size == 0 ? "Content-Length: 0\r\n" : "";
    EXPECT_EQ(out.data(), "HTTP/1.1 201 Created\r\n" + framing +
                              "A: 1\r\nA: 2\r\nX-Request-Id: t1\r\n" + trailer + "\r\n" + body);
  }
}

// The writer has to read the body to its end before it sends anything. If it sent the head first,
// a read error would leave the peer with a started response that could no longer become an error
// answer.
TEST(ResponseSerializeRaw, BodyReadErrorWritesNothing) {
  const base::Error diskGone("read body: disk gone");
  // The stream fails once before giving any bytes and once after giving some. The second case
  // shows that bytes already read are not sent either.
  for (std::string before : {""s, "partial"s}) {
    SCOPED_TRACE(before);
    protocol::Response res = makeResponse(200, {}, std::nullopt);
    res.Body =
        std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Step>{{before, diskGone}}, 3);
    RecordingSink out;
    EXPECT_EQ(http::responseSerializeRaw(res, out), diskGone);
    // Not one call is allowed, not even for the head or for an empty piece.
    EXPECT_EQ(out.writes().size(), 0u);
  }
}

// The caller must be able to recognise the stream's own error, so it comes back equal to the
// original, with no text added.
TEST(ResponseSerializeRaw, WriteErrorIsReturnedUnchanged) {
  const base::Error broken("write: broken pipe");
  // The write error wins over a length mismatch: the peer got nothing usable.
  for (std::string length : {"", "3", "9"}) {
    SCOPED_TRACE(length);
    protocol::Response res = makeResponse(201, {{"Content-Length", {length}}}, "abc");
    RecordingSink out(0, broken);
    // With the length 9 two errors are possible, as the body has 3 bytes. The result must still be
    // the stream's error and not the mismatch.
    EXPECT_EQ(http::responseSerializeRaw(res, out), broken);
  }
}

// A status line has room for exactly three digits, so negative numbers and those from 1000 up
// can't be written. They are refused before the first write, which leaves the connection free for
// another answer.
TEST(ResponseSerializeRaw, StatusWithoutThreeDigitFormFailsBeforeWriting) {
  for (protocol::ResponseStatus status : {-1LL, -200LL, 1000LL, 20000LL}) {
    SCOPED_TRACE(status);
    protocol::Response res = makeResponse(status, {}, "abc");
    RecordingSink out;
    const base::Error err = http::responseSerializeRaw(res, out);
    EXPECT_EQ(err.message(), "http: invalid response status code " + std::to_string(status));
    EXPECT_EQ(out.writes().size(), 0u);
  }
  // Small numbers are valid because they are padded with zeros, as 7 becomes 007 in the table
  // above. 0 is not listed here, since it stands for 200.
  for (protocol::ResponseStatus status : {1LL, 99LL, 999LL}) {
    SCOPED_TRACE(status);
    EXPECT_FALSE(serialize(makeResponse(status, {}, std::nullopt)).err);
  }
}

// "Request URI Too Long" -> "StatusRequestURITooLong": each word's first
// letter in upper case, blanks, hyphens and apostrophes left out.
std::string statusName(std::string_view phrase) {
  std::string name = "Status";
  bool wordStart = true;
  for (char c : phrase) {
    if (c == ' ' || c == '-' || c == '\'') {
      wordStart = c != '\'';
      continue;
    }
    // Only a small letter at the start of a word changes. Other characters are copied as they are,
    // which keeps HTTP and URI in capitals.
    name += wordStart && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    wordStart = false;
  }
  return name;
}

// The constant's value and its spelling, so that a test can hold the name
// against the phrase the writer sends for the value.
#define STATUS_CASE(constant, phrase) \
  { protocol::constant, #constant, phrase }

// Ties three things together: the constant's name must follow from the phrase, and the phrase must
// be the one the writer sends for the constant's value. A constant with the right name but a wrong
// number fails on the status line, and one with a wrong name fails on the spelling.
TEST(StatusConstants, EachIsNamedAfterThePhraseTheWriterSends) {
  const struct {
    protocol::ResponseStatus status;
    // The order of the fields must match the braces in STATUS_CASE: value, name, phrase. The last
    // two have the same type, so swapping them would compile.
    std::string_view name, phrase;
  } cases[] = {
      STATUS_CASE(StatusAccepted, "Accepted"),
      STATUS_CASE(StatusResetContent, "Reset Content"),
      STATUS_CASE(StatusPartialContent, "Partial Content"),
      STATUS_CASE(StatusMultipleChoices, "Multiple Choices"),
      STATUS_CASE(StatusMovedPermanently, "Moved Permanently"),
      STATUS_CASE(StatusFound, "Found"),
      STATUS_CASE(StatusSeeOther, "See Other"),
      STATUS_CASE(StatusNotModified, "Not Modified"),
      STATUS_CASE(StatusTemporaryRedirect, "Temporary Redirect"),
      STATUS_CASE(StatusPermanentRedirect, "Permanent Redirect"),
      STATUS_CASE(StatusPaymentRequired, "Payment Required"),
      STATUS_CASE(StatusForbidden, "Forbidden"),
      STATUS_CASE(StatusMethodNotAllowed, "Method Not Allowed"),
      STATUS_CASE(StatusNotAcceptable, "Not Acceptable"),
      STATUS_CASE(StatusRequestTimeout, "Request Timeout"),
      STATUS_CASE(StatusConflict, "Conflict"),
      STATUS_CASE(StatusGone, "Gone"),
      STATUS_CASE(StatusLengthRequired, "Length Required"),
      STATUS_CASE(StatusPreconditionFailed, "Precondition Failed"),
      STATUS_CASE(StatusRequestEntityTooLarge, "Request Entity Too Large"),
      STATUS_CASE(StatusRequestURITooLong, "Request URI Too Long"),
      STATUS_CASE(StatusUnsupportedMediaType, "Unsupported Media Type"),
      STATUS_CASE(StatusRequestedRangeNotSatisfiable, "Requested Range Not Satisfiable"),
      STATUS_CASE(StatusExpectationFailed, "Expectation Failed"),
      STATUS_CASE(StatusImATeapot, "I'm a teapot"),
      STATUS_CASE(StatusMisdirectedRequest, "Misdirected Request"),
      STATUS_CASE(StatusUnprocessableEntity, "Unprocessable Entity"),
      STATUS_CASE(StatusLocked, "Locked"),
      STATUS_CASE(StatusFailedDependency, "Failed Dependency"),
      STATUS_CASE(StatusUpgradeRequired, "Upgrade Required"),
      STATUS_CASE(StatusPreconditionRequired, "Precondition Required"),
      STATUS_CASE(StatusTooManyRequests, "Too Many Requests"),
      STATUS_CASE(StatusRequestHeaderFieldsTooLarge, "Request Header Fields Too Large"),
      STATUS_CASE(StatusUnavailableForLegalReasons, "Unavailable For Legal Reasons"),
      STATUS_CASE(StatusNotImplemented, "Not Implemented"),
      STATUS_CASE(StatusBadGateway, "Bad Gateway"),
      STATUS_CASE(StatusServiceUnavailable, "Service Unavailable"),
      STATUS_CASE(StatusGatewayTimeout, "Gateway Timeout"),
      STATUS_CASE(StatusHTTPVersionNotSupported, "HTTP Version Not Supported"),
      STATUS_CASE(StatusInsufficientStorage, "Insufficient Storage"),
      STATUS_CASE(StatusLoopDetected, "Loop Detected"),
      STATUS_CASE(StatusNetworkAuthenticationRequired, "Network Authentication Required"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.name, statusName(c.phrase));
    const std::string head = serialize(makeResponse(c.status, {}, std::nullopt)).bytes;
    // Compares only the status line, up to the first line end, because the headers after it depend
    // on the status.
    EXPECT_EQ(head.substr(0, head.find("\r\n")),
              "HTTP/1.1 " + std::to_string(c.status) + " " + std::string(c.phrase));
  }
}

#undef STATUS_CASE

// A failed response must leave nothing behind, neither in the sink nor in what the writer keeps
// between calls. Both responses go to the same sink, so a leftover byte of the first would stand
// in front of the second.
TEST(ResponseSerializeRaw, ServerStaysUsableAfterAFailure) {
  RecordingSink out;
  protocol::Response bad = makeResponse(200, {}, std::nullopt);
  bad.Body = std::make_shared<ScriptedSource>(
      std::vector<ScriptedSource::Step>{{"", base::Error("boom")}});
  EXPECT_TRUE(http::responseSerializeRaw(bad, out));
  protocol::Response good = makeResponse(201, {{"Content-Length", {"2"}}}, "ok");
  EXPECT_FALSE(http::responseSerializeRaw(good, out));
  // The full content is compared, not just its end, which also proves that the first response
  // wrote nothing.
  EXPECT_EQ(out.data(), "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Request-Id: t1\r\n\r\nok");
}

// Covers the three options alone and together. Without body only the head is sent, but it still
// describes the body. With anyCaseKeys the caller's keys count in any spelling for the type, id,
// connection and framing rules. With lengthFromBody the real size replaces the caller's length, so
// 99 with "hi" becomes 2.
TEST(WriteResponse, HeadAloneAndKeysInAnyCase) {
  const struct {
    std::string name;
    protocol::ResponseStatus status;
    Entries headers;
    std::optional<std::string> body;
    // The first row passes {} and expects what responseSerializeRaw writes, which fixes the
    // defaults: body sent, exact key spelling, length taken from the header.
    http::WriteOptions options;
    std::string want;
    // clang-format off
  } cases[] = {
      {"defaults are responseSerializeRaw", 200, {{"content-type", {"text/x"}}}, "hi", {},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Request-Id: t1\r\ncontent-type: text/x\r\n\r\nhi"},
      {"head alone keeps the length", 200, {{"Content-Length", {"5"}}}, "hello", {.body = false},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Request-Id: t1\r\n\r\n"},
      {"head alone of a large body", 201, {{"Content-Length", {"5000"}}}, std::string(5000, 'b'),
       {.body = false}, "HTTP/1.1 201 Created\r\nContent-Length: 5000\r\nX-Request-Id: t1\r\n\r\n"},
      {"own content-type stops sniffing", 200, {{"content-type", {"text/x"}}}, "hi",
       {.anyCaseKeys = true},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t1\r\ncontent-type: text/x\r\n\r\nhi"},
      {"own x-request-id is replaced", 201, {{"x-REQUEST-id", {"mine"}}}, std::nullopt,
       {.anyCaseKeys = true}, "HTTP/1.1 201 Created\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\n"},
      {"own connection close counts", 201, {{"connection", {"Close"}}}, "abc", {.anyCaseKeys = true},
       "HTTP/1.1 201 Created\r\nX-Request-Id: t1\r\nconnection: Close\r\n\r\nabc"},
      {"own content-length frames", 201, {{"content-LENGTH", {"3"}}}, "abc", {.anyCaseKeys = true},
       "HTTP/1.1 201 Created\r\nContent-Length: 3\r\nX-Request-Id: t1\r\n\r\nabc"},
      {"own transfer-encoding stops sniffing", 200, {{"transfer-encoding", {"x"}}}, "hi",
       {.anyCaseKeys = true}, "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t1\r\n\r\nhi"},
      {"the body's length frames", 200,
       {{"Content-Length", {"99"}}, {"transfer-encoding", {"chunked"}}, {"Trailer", {"X"}}}, "hi",
       {.anyCaseKeys = true, .lengthFromBody = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Request-Id: t1\r\n\r\nhi"},
      {"the body's length frames a head alone", 201, {{"content-length", {"1"}}},
       std::string(5000, 'b'), {.body = false, .lengthFromBody = true},
       "HTTP/1.1 201 Created\r\nContent-Length: 5000\r\nX-Request-Id: t1\r\n\r\n"},
      {"no body is length 0", 201, {{"Content-Length", {"7"}}}, std::nullopt,
       {.lengthFromBody = true},
       "HTTP/1.1 201 Created\r\nX-Request-Id: t1\r\nContent-Length: 0\r\n\r\n"},
      {"no length where the status allows no body", 204, {{"Content-Length", {"7"}}}, std::nullopt,
       {.lengthFromBody = true}, "HTTP/1.1 204 No Content\r\nX-Request-Id: t1\r\n\r\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Response res = makeResponse(c.status, c.headers, c.body);
    RecordingSink out;
    // Rows with a wrong length in the headers succeed too, since lengthFromBody ignores that
    // length instead of comparing it.
    EXPECT_FALSE(http::WriteResponse(res, out, c.options));
    EXPECT_EQ(out.data(), c.want);
  }
  // The length is still checked when the body stays home.
  protocol::Response res = makeResponse(201, {{"Content-Length", {"4"}}}, "abc");
  RecordingSink out;
  // Leaving the body out must not hide a wrong length. The body is still read and counted, so 4
  // against 3 bytes gives the same error as a full write would.
  EXPECT_EQ(http::WriteResponse(res, out, {.body = false}).message(),
            "http: ContentLength=4 with Body length 3");
  // The head is sent in full in spite of the error, with the declared 4 and not the counted 3.
  EXPECT_EQ(out.data(), "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nX-Request-Id: t1\r\n\r\n");
}

// Commas, blanks and tabs separate tokens, and a token must match from end to end. "closed" and
// "close-ish" therefore don't contain close, while "a,close\tb" does. A list with nothing but
// separators has no tokens.
TEST(HasToken, FindsWholeTokensInAnyCase) {
  const struct {
    std::string_view list, token;
    bool want;
  } cases[] = {
      {"close", "close", true},      {"Keep-Alive, CLOSE", "close", true},
      {"closed", "close", false},    {"close-ish", "close", false},
      {"a,close\tb", "close", true}, {"", "close", false},
      {" , ,", "close", false},      {"keep-alive", "keep-alive", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(http::HasToken(c.list, c.token), c.want);
  }
}

// What an independent HTTP/1.1 parser makes of the bytes.
struct Parsed {
  int status = 0;
  // Pairs in the order of arrival, so repeated names and their exact spelling stay visible.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Becomes 1 when the parser reports the end of this message. It stays 0 in the entry that waits
  // for the next one.
  int messages = 0;
  // Set by parseResponses in the last entry only; the entries before it keep HPE_OK whatever the
  // outcome.
  llhttp_errno_t err = HPE_OK;
  // Collect the pieces of the header being read. They are moved into headers and emptied when its
  // value is complete.
  std::string field, value;
};

// Returns one entry per finished message plus a last one that was opened for the next message and
// holds the parser's result. Two responses therefore give three entries, and a test that checks
// only the first two would miss a parse error.
std::vector<Parsed> parseResponses(std::string_view wire, int expected) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  // llhttp takes plain function pointers, so these lambdas can't capture anything and reach the
  // result list through the parser's data pointer.
  settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t n) {
    // Appends because llhttp may hand over one name in several pieces. The value and body
    // callbacks do so for the same reason.
    static_cast<std::vector<Parsed>*>(p->data)->back().field.append(at, n);
    return 0;
  };
  settings.on_header_value = [](llhttp_t* p, const char* at, std::size_t n) {
    static_cast<std::vector<Parsed>*>(p->data)->back().value.append(at, n);
    return 0;
  };
  settings.on_header_value_complete = [](llhttp_t* p) {
    Parsed& r = static_cast<std::vector<Parsed>*>(p->data)->back();
    // exchange takes the collected texts and leaves empty strings behind. Without that, the next
    // header's name and value would be added to the ends of these.
    r.headers.emplace_back(std::exchange(r.field, {}), std::exchange(r.value, {}));
    return 0;
  };
  settings.on_headers_complete = [](llhttp_t* p) {
    static_cast<std::vector<Parsed>*>(p->data)->back().status = p->status_code;
    return 0;
  };
  settings.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
    static_cast<std::vector<Parsed>*>(p->data)->back().body.append(at, n);
    return 0;
  };
  settings.on_message_complete = [](llhttp_t* p) {
    auto* all = static_cast<std::vector<Parsed>*>(p->data);
    ++all->back().messages;
    // Opens the entry for the next message, so that the callbacks can go on writing to the last
    // one. This may move the list, which is why each callback looks up its entry anew instead of
    // keeping a reference.
    all->emplace_back();
    return 0;
  };
  // Starts with one entry, because the callbacks call back() before any message is complete.
  std::vector<Parsed> all(1);
  all.reserve(expected + 1);
  llhttp_t parser;
  llhttp_init(&parser, HTTP_RESPONSE, &settings);
  // Has to follow llhttp_init, which clears the parser, and come before the first execute, whose
  // callbacks use the pointer.
  parser.data = &all;
  llhttp_errno_t err = llhttp_execute(&parser, wire.data(), wire.size());
  // Tells the parser that the input has ended. A response without a length ends only there, so its
  // completion callback comes from this call. After an error it is skipped, which keeps the first
  // error code.
  if (err == HPE_OK) err = llhttp_finish(&parser);
  all.back().err = err;
  return all;
}

// Compares names exactly, including case, and returns the first match. The marker for a missing
// header differs from an empty string, so a test can tell an absent header from an empty one.
std::string headerValue(const Parsed& p, std::string_view key) {
  for (const auto& [k, v] : p.headers) {
    if (k == key) return v;
  }
  return "<missing>";
}

// Two messages follow each other on one stream with only their lengths to separate them. If either
// length were off by one, the parser would start the second message at the wrong byte or leave
// part of it unread.
TEST(ResponseSerializeRaw, ParserReadsLengthFramedResponsesBackToBack) {
  RecordingSink out;
  // The body is 11 bytes long, as declared, and has no type of its own. The sniffed type is plain
  // text, since sniffing does not recognise JSON.
  protocol::Response first = makeResponse(200, {{"Content-Length", {"11"}}}, R"({"ok":true})", "a");
  protocol::Response second = makeResponse(201, {{"Content-Length", {"2"}}}, "ok", "b");
  ASSERT_FALSE(http::responseSerializeRaw(first, out));
  ASSERT_FALSE(http::responseSerializeRaw(second, out));

  const std::vector<Parsed> got = parseResponses(out.data(), 2);
  // Two messages and the open entry at the end, whose error field is checked next.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].err, HPE_OK);
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[0].body, R"({"ok":true})");
  EXPECT_EQ(headerValue(got[0], "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(headerValue(got[0], "X-Request-Id"), "a");
  EXPECT_EQ(got[1].status, 201);
  EXPECT_EQ(got[1].body, "ok");
  EXPECT_EQ(headerValue(got[1], "X-Request-Id"), "b");
}

// Without a length the body runs until the connection closes, so an empty line or a status line
// inside it must not end it. The body here holds both, and the parser has to return it whole as
// one message.
TEST(ResponseSerializeRaw, ParserReadsCloseDelimitedResponseToTheEnd) {
  const std::string body = "line one\r\n\r\nHTTP/1.1 200 OK\r\n";  // looks like a message, is not
  // A line end in the value would start a header of its own if it were written as it is.
  protocol::Response res = makeResponse(202, {{"X-Note", {"a\r\nInjected: yes"}}}, body);
  RecordingSink out;
  ASSERT_FALSE(http::responseSerializeRaw(res, out));

  const std::vector<Parsed> got = parseResponses(out.data(), 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].err, HPE_OK);
  EXPECT_EQ(got[0].status, 202);
  EXPECT_EQ(got[0].body, body);
  // The CR and the LF each become a blank, so there are two between the a and the next word, and
  // no header named Injected appears.
  EXPECT_EQ(headerValue(got[0], "X-Note"), "a  Injected: yes");
  EXPECT_EQ(headerValue(got[0], "Injected"), "<missing>");
  EXPECT_EQ(headerValue(got[0], "Connection"), "close");
}

// Follows a response that was ready to go out as 200 and then had an error set on it. The error
// replaces status, type and body, but the transaction id stays and goes out as tx-9.
TEST(ResponseSerializeRaw, ParserReadsTheErrorForm) {
  protocol::Response res =
      makeResponse(200, {{"Content-Type", {"application/json"}}}, "{}", "tx-9");
  // The body set before is not lost: it is appended to the error text in Base64. The two bytes
  // "{}" become "e30=", which ends the expected body.
  res.SetError(protocol::StatusCodeInternalError, base::Error("backend down"));
  RecordingSink out;
  ASSERT_FALSE(http::responseSerializeRaw(res, out));

  const std::string wantBody = "backend down\nContent (Base64 Encoded):\ne30=";
  EXPECT_EQ(
      out.data(),
      "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Ostrevan-Plugin-Error-Code: backend down\r\nX-Request-Id: tx-9\r\n\r\n" +
          wantBody);
  // The error body contains line ends and has no declared length, so reading it back also checks
  // that it is taken to the end of the stream.
  const std::vector<Parsed> got = parseResponses(out.data(), 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].err, HPE_OK);
  EXPECT_EQ(got[0].status, 500);
  EXPECT_EQ(got[0].body, wantBody);
  EXPECT_EQ(headerValue(got[0], "Ostrevan-Plugin-Error-Code"), "backend down");
}

}  // namespace
